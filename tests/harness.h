// Black-box test helpers: run the real binary on a loopback port and speak raw bytes to it.
//
// The binary's path comes from the TICTACTOE_BOT environment variable (CTest sets it), and the
// transport the tests run on from TICTACTOE_TRANSPORT: "io_uring", or "epoll", for which the
// binary is started through the launcher that refuses io_uring (`no_io_uring BOT ARGS...`,
// beside the binary, or the program TICTACTOE_LAUNCHER names).
#ifndef TESTS_HARNESS_H_
#define TESTS_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// The path of the binary under test.
std::string botPath();

// The transport the tests run on, "io_uring" or "epoll", or "" when none was declared.
std::string transport();

// The program the binary is started through, or "" for none.
std::string launcherPath();

// A loopback TCP port that was free a moment ago.
int freePort();

// A fresh empty directory under the system's temporary directory, removed with its content when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  void write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The result of a program that ran to its end.
struct Exit {
  int status = -1;  // exit status, or -1 when killed or not finished in time
  std::string err;  // what it wrote to standard error
};

// Runs the binary with `args` (argv[0] is the binary's path) and waits at most `limit` for it.
// A `fileLimit` other than 0 is its soft open-file limit.
Exit runBot(const std::vector<std::string>& args,
            std::chrono::milliseconds limit = std::chrono::seconds(5), unsigned long fileLimit = 0);

// The service, running on 127.0.0.1 (or the address given) for the life of the object.
class Service {
 public:
  // Starts the binary in `workDir` (the current directory when empty) with
  // -listen-addr HOST:PORT (":PORT" for an empty host), and waits until it accepts connections.
  // A `fileLimit` other than 0 is its soft open-file limit; a `port` other than 0 is the port
  // (otherwise one that was free a moment ago, tried again when taken meanwhile).
  explicit Service(std::string workDir = "", std::string host = "127.0.0.1",
                   unsigned long fileLimit = 0, int port = 0);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Whether the process is still there; once it is not, its wait status is kept for stop().
  bool running();
  // Sends `signal` and waits up to `limit` for the end; returns the wait status (the one
  // running() saw, when the process had ended already), or -1 when it did not end in time (it
  // is then killed).
  int stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // What the service wrote to standard error so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string logPath_;
  std::optional<int> ended_;  // the wait status, once running() saw the end
};

// One connection to a service.
class Client {
 public:
  // A `receiveBuffer` other than 0 is the socket's SO_RCVBUF, set before it connects, so that
  // the window it offers stays that small: a peer that reads slowly.
  explicit Client(int port, const char* host = "127.0.0.1", int receiveBuffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  void shutdownSend();
  // Closes the connection with a reset (RST) rather than an orderly close.
  void reset();
  // Reads until `n` bytes have arrived, the peer closes, or `limit` passes.
  std::string readAtLeast(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Reads until the peer closes or `limit` passes; `closed` tells which.
  std::string readToEnd(bool& closed, std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Waits up to `limit` for bytes or a close: true when the connection is still open and silent.
  bool silent(std::chrono::milliseconds limit = std::chrono::milliseconds(200));

 private:
  std::string read(std::size_t n, bool& closed, std::chrono::milliseconds limit);
  int fd_ = -1;
};

// Replaces each Date field's value with "*", after checking it has the HTTP date form; a Date of
// another form is left as it is, so that comparisons fail.
std::string maskDate(std::string response);

// A POST of `body` to `target` with a Content-Length.
std::string post(std::string_view body, std::string_view target = "/");

// The exact answer of the bot endpoint to a question with the answer `body` (Date masked).
std::string botAnswer(std::string_view body);

}  // namespace harness

#endif  // TESTS_HARNESS_H_
