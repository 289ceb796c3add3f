/*
 * Starts the real binary as a child process and talks to it over plain blocking sockets. Both
 * runBot and Service go through spawn, which sends standard error to a temporary file that is read
 * back later as the result or the log. A child's end is found by polling waitpid against a
 * deadline, and pid_ turns negative once the child is reaped, so later calls do not signal a pid
 * that is no longer ours. Client reports a failed connection through connected() instead of
 * throwing, and its reads share one deadline per call.
 */
#include "tests/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the binary with standard error going to `errPath`, in `workDir` when not empty, with
// `fileLimit` as its soft open-file limit when not 0 (set here for the moment of the spawn: the
// child inherits it).
pid_t spawn(const std::vector<std::string>& args, const std::string& errPath,
            const std::string& workDir, unsigned long fileLimit) {
  const std::string launcher = launcherPath();
  // argv holds pointers into launcher and args, so both must stay unchanged until posix_spawn has
  // returned.
  std::vector<char*> argv;
  // The launcher takes argv[0] and pushes the binary's path to argv[1], which is where the
  // launcher looks for the program to start.
  if (!launcher.empty()) argv.push_back(const_cast<char*>(launcher.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The actions run in the order added, so errPath is opened relative to the caller's directory,
  // while a relative program path is looked up from workDir.
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  pid_t pid = -1;
  const std::string path = !launcher.empty() ? launcher : botPath();
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // Only the soft limit changes. The hard limit stays, which is what lets an unprivileged process
  // put the old value back after the spawn. Meanwhile the lowered limit holds for the whole test
  // process, its other threads included.
  if (fileLimit != 0) {
    rlimit lowered = old;
    lowered.rlim_cur = fileLimit;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // posix_spawn returns its error instead of setting errno, and pid is unspecified after a
  // failure, hence the explicit -1.
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  if (fileLimit != 0) setrlimit(RLIMIT_NOFILE, &old);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for `pid` up to `limit`; returns its exit status, or -1 (killing it) when it did not end.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // Death by a signal gives -1 too, so callers cannot tell it from a timeout by this value
    // alone.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This wait blocks, but only until SIGKILL takes effect, and it reaps the child so that no
      // zombie stays behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Makes a name only and creates nothing. The pid separates test processes running side by side,
// and the counter separates calls within one: the third call with stem "x-" in process 4242 gives
// "x-4242-3". The counter is not synchronised, so calls must not overlap.
std::string tempName(const char* stem) {
  static int counter = 0;
  return (std::filesystem::temp_directory_path() /
          (std::string(stem) + std::to_string(getpid()) + "-" + std::to_string(++counter)))
      .string();
}

bool canConnect(const char* host, int port) {
  Client c(port, host);
  return c.connected();
}

}  // namespace

std::string botPath() {
  const char* path = std::getenv("TICTACTOE_BOT");
  return path ? path : "build/tictactoe-bot";
}

std::string transport() {
  const char* name = std::getenv("TICTACTOE_TRANSPORT");
  return name ? name : "";
}

// The environment variable wins whatever the transport is. Otherwise only "epoll" needs a
// launcher: for the binary build/tictactoe-bot it is build/no_io_uring.
std::string launcherPath() {
  if (const char* launcher = std::getenv("TICTACTOE_LAUNCHER")) return launcher;
  if (transport() != "epoll") return "";
  return (std::filesystem::path(botPath()).parent_path() / "no_io_uring").string();
}

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which asks the kernel to choose a port; getsockname then tells
  // which. Closing the socket frees the port for anyone, so another process may take it before the
  // caller does.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() : path_(tempName("tictactoe-test-")) {
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights on the directory, and remove_all would then fail.
  // The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view name, std::string_view content) const {
  std::ofstream out(path_ + "/" + std::string(name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

Exit runBot(const std::vector<std::string>& args, std::chrono::milliseconds limit,
            unsigned long fileLimit) {
  const std::string errPath = tempName("tictactoe-err-");
  std::vector<std::string> argv = args;
  // Arguments that are given pass through unchanged, so a caller that gives some must put the
  // binary's path first.
  if (argv.empty()) argv.push_back(botPath());
  Exit result;
  const pid_t pid = spawn(argv, errPath, "", fileLimit);
  if (pid > 0) result.status = waitFor(pid, limit);
  // Read after the wait, so that the text is complete. When the spawn failed, status keeps its
  // default of -1.
  result.err = readFile(errPath);
  std::filesystem::remove(errPath);
  return result;
}

Service::Service(std::string workDir, std::string host, unsigned long fileLimit, int port)
    : logPath_(tempName("tictactoe-log-")) {
  // A port the caller chose gets one attempt. Otherwise there are up to five, each with a new port
  // and its own five seconds.
  for (int attempt = 0; attempt < (port != 0 ? 1 : 5) && pid_ < 0; ++attempt) {
    port_ = port != 0 ? port : freePort();
    // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" with port 4000
    // becomes "[::1]:4000", and an empty host gives ":4000".
    const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                ":" + std::to_string(port_);
    pid_ = spawn({botPath(), "-listen-addr", address}, logPath_, workDir, fileLimit);
    const auto deadline = Clock::now() + 5s;
    // An empty host is probed through 127.0.0.1. The host must be a numeric address, since Client
    // resolves no names and the probe would never connect.
    while (pid_ > 0 && !canConnect(host.empty() ? "127.0.0.1" : host.c_str(), port_)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_ || Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Each spawn truncates the log, so the message carries the output of the last attempt only.
  if (pid_ < 0) throw std::runtime_error("the service did not start: " + log());
}

Service::~Service() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (waitFor(pid_, 2s) < 0) kill(pid_, SIGKILL);
  }
  std::filesystem::remove(logPath_);
}

// Returns the raw wait status, to be taken apart with WIFEXITED and the like: on Linux an exit
// with code 3 reads as 768, and death by SIGTERM as 15. A second call after a completed stop
// returns -1.
int Service::stop(int signal, std::chrono::milliseconds limit) {
  if (ended_) return *ended_;
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  pid_ = -1;
  return status;
}

bool Service::running() {
  if (pid_ <= 0) return false;  // not started, stopped, or ended (then in ended_)
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  // A wait status can be collected only once, and the waitpid above has just done so; without this
  // copy stop() would have nothing to return.
  ended_ = status;
  pid_ = -1;
  return false;
}

std::string Service::log() const { return readFile(logPath_); }

Client::Client(int port, const char* host, int receiveBuffer) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // The host is tried as IPv4, then as IPv6; text that is neither leaves fd_ at -1.
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return;
  }
  fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && receiveBuffer != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

void Client::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test process. The kernel may take part of the data: of 10 bytes with 4 taken, the loop goes
    // on with 6. An error ends the call silently.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::shutdownSend() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void Client::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close() discard unsent data and send the
  // reset.
  const linger now{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd_);
  fd_ = -1;
}

// Reads until `n` bytes have arrived, the peer closes (`closed`), or `limit` passes.
std::string Client::read(std::size_t n, bool& closed, std::chrono::milliseconds limit) {
  std::string got;
  closed = false;
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  // The result may be longer than n, because recv takes whatever is there: with n = 12 and a
  // 200-byte answer waiting, all 200 come back.
  while (fd_ >= 0 && got.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t r = recv(fd_, buf, sizeof buf, 0);
    // An error such as a reset counts as closed, just like an orderly end.
    if (r <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

std::string Client::readAtLeast(std::size_t n, std::chrono::milliseconds limit) {
  bool closed = false;
  return read(n, closed, limit);
}

std::string Client::readToEnd(bool& closed, std::chrono::milliseconds limit) {
  // npos is the largest size there is, so the byte count never ends this read.
  return read(std::string::npos, closed, limit);
}

bool Client::silent(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // poll returns 0 only on a timeout; bytes, an end or an error all wake it and give false.
  return fd_ >= 0 && poll(&p, 1, static_cast<int>(limit.count())) == 0;
}

std::string maskDate(std::string response) {
  // Built once, as compiling a regex is slow. It checks the form and not the value, so a day of 99
  // would match.
  static const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "GMT\r\n");
  return std::regex_replace(response, date, "\r\nDate: *\r\n");
}

// The length counts bytes: {"action":"init"} gives 17.
std::string post(std::string_view body, std::string_view target) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Meant for comparison with a response that went through maskDate, byte for byte, so field order
// and spacing matter.
std::string botAnswer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Access-Control-Allow-Methods: POST, GET, OPTIONS, PUT, DELETE\r\n"
         "Access-Control-Allow-Headers: Accept, Content-Type, Content-Length, Accept-Encoding, "
         "Authorization,X-CSRF-Token\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nDate: *\r\n\r\n" + std::string(body);
}

}  // namespace harness
