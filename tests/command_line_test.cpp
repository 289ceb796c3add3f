// Start-up as a user sees it: the command line, where the service listens, and why it stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/limits.h"
#include "tests/harness.h"

namespace {

using namespace harness;

std::string usage() {
  return "Usage of " + botPath() +
         ":\n  -listen-addr string\n    \tserver listen address (default \":5000\")\n";
}

TEST(CommandLine, ErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-h"}, usage()},
      {{"-help"}, usage()},
      {{"--help"}, usage()},
      {{"-x"}, "flag provided but not defined: -x\n" + usage()},
      {{"--nope=1"}, "flag provided but not defined: -nope\n" + usage()},
      {{"-listen-addr"}, "flag needs an argument: -listen-addr\n" + usage()},
      {{"---listen-addr=:1"}, "bad flag syntax: ---listen-addr=:1\n" + usage()},
      {{"-=x"}, "bad flag syntax: -=x\n" + usage()},
      {{"-listen-addr=127.0.0.1:1", "-x"}, "flag provided but not defined: -x\n" + usage()},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {botPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Exit e = runBot(argv);
    EXPECT_EQ(e.status, 2) << c.args[0];
    EXPECT_EQ(e.err, c.err) << c.args[0];
  }
}

bool answersInit(int port, const char* host) {
  Client c(port, host);
  if (!c.connected()) return false;
  c.send(post(R"({"action":"init"})"));
  return maskDate(c.readAtLeast(botAnswer(R"({"name":"QuenlorBruskoTictactoe"})").size())) ==
         botAnswer(R"({"name":"QuenlorBruskoTictactoe"})");
}

bool ipv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A TCP socket bound, not listening, to port `port` (0: one the kernel chooses) of the loopback
// address of `family`, or of every address (both families for AF_INET6) when `wildcard`; -1
// when it cannot be bound. While it is held no other socket can listen there, and a connection
// there is refused.
int boundSocket(int family, bool wildcard, int port = 0) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage storage{};
  socklen_t size;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    size = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  return ntohs(storage.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(storage).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

// Whether process `pid` itself listens on TCP port `port`: one of its descriptors is a socket
// the kernel lists as listening there. Unlike a connection, which any process listening on the
// port would take, this cannot be answered by another process.
bool listensOn(pid_t pid, int port) {
  std::vector<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, skip, inode;
      fields >> slot >> local >> remote >> state;
      for (int i = 0; i < 5; ++i) fields >> skip;
      fields >> inode;
      if (state == "0A" && local.ends_with(hexPort) &&
          std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
        return true;
      }
    }
  }
  return false;
}

// The service on `host`:`port`, once it listens there itself, or null when it does not (another
// process took the port first). A service that cannot bind its port exits, but until then a
// connection may reach whatever took the port, so the harness's start alone does not tell.
std::unique_ptr<Service> listeningService(const std::string& host, int port) {
  std::unique_ptr<Service> service;
  try {
    service = std::make_unique<Service>("", host, 0, port);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
  for (int i = 0; i < 1000 && service->running(); ++i) {
    if (listensOn(service->pid(), port)) return service;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nullptr;
}

// Each service listens on a port the kernel chose a moment before; it is tried again on another
// port when some other process took that one first. Where a service must not be reached, the
// test holds a socket bound to that address and port, so that nothing else listens there.
TEST(CommandLine, ListensWhereTold) {
  const bool v6 = ipv6Loopback();
  // Listening on every address: on a port free on both families.
  std::unique_ptr<Service> everywhere;
  for (int attempt = 0; attempt < 5 && !everywhere; ++attempt) {
    const int chooser = boundSocket(v6 ? AF_INET6 : AF_INET, true);
    ASSERT_GE(chooser, 0);
    const int port = portOf(chooser);
    close(chooser);
    everywhere = listeningService("", port);
  }
  ASSERT_TRUE(everywhere);
  EXPECT_TRUE(answersInit(everywhere->port(), "127.0.0.1"));
  if (v6) {
    EXPECT_TRUE(answersInit(everywhere->port(), "::1"));
  }
  everywhere.reset();

  // On one loopback address: the other one's port is held meanwhile.
  struct Case {
    std::string host;
    int family;
    const char* reached;
    const char* unreached;  // when the host has IPv6
  };
  std::vector<Case> cases = {{"127.0.0.1", AF_INET, "127.0.0.1", "::1"}};
  if (v6) cases.push_back({"::1", AF_INET6, "::1", "127.0.0.1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::unique_ptr<Service> service;
    int held = -1;
    for (int attempt = 0; attempt < 5 && !service; ++attempt) {
      if (held >= 0) close(held);
      const int otherFamily = c.family == AF_INET ? AF_INET6 : AF_INET;
      held = v6 ? boundSocket(otherFamily, false) : boundSocket(AF_INET, false);
      ASSERT_GE(held, 0);
      const int port = portOf(held);
      if (!v6) {  // only the port was wanted
        close(held);
        held = -1;
      }
      service = listeningService(c.host, port);
    }
    ASSERT_TRUE(service);
    EXPECT_TRUE(answersInit(service->port(), c.reached));
    if (v6) {
      EXPECT_FALSE(answersInit(service->port(), c.unreached));
    }
    if (held >= 0) close(held);
  }
}

TEST(CommandLine, ArgumentsAfterANonOptionAreIgnored) {
  // The service starts on the address given before "serve", so it does not exit.
  const int port = freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const Exit e =
      runBot({botPath(), "--listen-addr", address, "serve", "-x"}, std::chrono::milliseconds(500));
  EXPECT_EQ(e.status, -1) << e.err;  // still running when stopped
  EXPECT_EQ(e.err, "");
}

const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(CommandLine, ListenFailureIsOneLineAndStatusOne) {
  Service taken;
  const std::vector<std::string> addresses = {
      "127.0.0.1:" + std::to_string(taken.port()),  // in use
      "127.0.0.1",                                  // no port
      "127.0.0.1:99999",                            // no such port
      "127.0.0.1:65536",                            // one past the last port
      "127.0.0.1:no-such-service",
      "host.invalid:80",
  };
  for (const std::string& address : addresses) {
    const Exit e = runBot({botPath(), "-listen-addr", address});
    EXPECT_EQ(e.status, 1) << address;
    EXPECT_TRUE(std::regex_match(e.err, std::regex(std::string(kStamp) + "[^\n]+\n"))) << e.err;
  }
  const Exit inUse = runBot({botPath(), "-listen-addr=127.0.0.1:" + std::to_string(taken.port())});
  EXPECT_NE(inUse.err.find("in use"), std::string::npos) << inUse.err;
}

// The service fits its workers to the open-file limit, whatever the number of CPUs: it serves
// under a limit of 16, and where not even one worker and a connection fit it fails as a listen
// failure does.
TEST(CommandLine, StartsUnderASmallFileLimit) {
  // A sanitizer's runtime opens descriptors of its own (a pipe to probe memory), and reports
  // faults that are none when it finds none free: its builds get a few more.
#ifdef TICTACTOE_SANITIZED
  constexpr unsigned long kLimit = 24;
#else
  constexpr unsigned long kLimit = 16;
#endif
  const auto service = std::make_unique<Service>("", "127.0.0.1", kLimit);
  std::vector<std::unique_ptr<Client>> open;  // held open together
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Client>(service->port()));
    open.back()->send(post(R"({"action":"init"})"));
  }
  const std::string name = botAnswer(R"({"name":"QuenlorBruskoTictactoe"})");
  for (auto& c : open) EXPECT_EQ(maskDate(c->readAtLeast(name.size())), name);
  EXPECT_TRUE(service->running());
  EXPECT_EQ(service->log(), "");

  const Exit e = runBot({botPath(), "-listen-addr", "127.0.0.1:" + std::to_string(freePort())},
                        std::chrono::seconds(5), 5);
  EXPECT_EQ(e.status, 1);
  EXPECT_TRUE(std::regex_match(
      e.err, std::regex(std::string(kStamp) + "listen tcp 127.0.0.1:[0-9]+: [^\n]+\n")))
      << e.err;
}

// How many io_urings process `pid` holds.
int ringsOf(pid_t pid) {
  int rings = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[io_uring]") {
      ++rings;
    }
  }
  return rings;
}

// A field of /proc/PID/status, as written there.
std::string statusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
  }
  return "";
}

// The transport is chosen at start: io_uring where it may be had, one ring per worker; epoll
// where io_uring_setup is refused, as the epoll variant's launcher refuses it (a seccomp filter,
// as in a container). Each variant declares the transport it must find.
TEST(CommandLine, ChoosesItsTransport) {
  const std::string declared = harness::transport();
  ASSERT_TRUE(declared == "io_uring" || declared == "epoll")
      << "TICTACTOE_TRANSPORT names no transport: \"" << declared << "\"";
  Service service;
  // The socket listens before the transport is set up: an answer shows that it is.
  EXPECT_TRUE(answersInit(service.port(), "127.0.0.1"));
  if (declared == "epoll") {
    EXPECT_EQ(statusField(service.pid(), "Seccomp"), "2") << "not started through the launcher";
    EXPECT_EQ(ringsOf(service.pid()), 0);
  } else {
    EXPECT_EQ(statusField(service.pid(), "Seccomp"), "0");
    EXPECT_GT(ringsOf(service.pid()), 0);
  }
}

// Whether a connection to 127.0.0.1:`port` is refused. A connect that is neither refused nor
// made within `limit` counts as not refused: a SYN that met the listener as it closed goes
// unanswered, and the kernel sends it again only a second later.
bool refusesConnection(int port, std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno;
    pollfd made{fd, POLLOUT, 0};
    if (error == EINPROGRESS && poll(&made, 1, static_cast<int>(limit.count())) == 1) {
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
  }
  close(fd);
  return error == ECONNREFUSED;
}

// Whether the listening socket of the service on `port` closes within `limit`: the sign that it
// took a stop signal.
bool stopsListening(int port, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (refusesConnection(port, std::chrono::milliseconds(50))) return true;
  }
  return false;
}

// A stop signal closes the listening socket at once, lets an answer under way go out, and then
// ends the process killed by that signal, as a supervisor expects.
TEST(CommandLine, StopsCleanlyOnSignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Service service;
    Client asking(service.port());
    const std::string question = post(R"({"action":"init"})");
    asking.send(question.substr(0, question.size() - 5));  // a request under way
    ASSERT_TRUE(asking.silent());
    kill(service.pid(), signal);
    // New connections are refused while the process still serves the one under way.
    // (The answer under way has a second from the signal: the rest of it follows at once.)
    EXPECT_TRUE(stopsListening(service.port(), std::chrono::milliseconds(500)));
    EXPECT_TRUE(service.running());
    asking.send(question.substr(question.size() - 5));
    EXPECT_EQ(
        maskDate(asking.readAtLeast(botAnswer(R"({"name":"QuenlorBruskoTictactoe"})").size())),
        botAnswer(R"({"name":"QuenlorBruskoTictactoe"})"));
    const int status = service.stop(signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  }
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// When `service` ended, waited for up to `limit` (on its pidfd, which becomes readable then);
// now, when it was seen to have ended already; nothing when it did not end in time.
std::optional<Clock::time_point> endOf(Service& service, milliseconds limit) {
  if (!service.running()) return Clock::now();
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, service.pid(), 0));
  if (fd < 0) return std::nullopt;
  pollfd ended{fd, POLLIN, 0};
  const bool done = poll(&ended, 1, static_cast<int>(limit.count())) == 1;
  close(fd);
  if (!done) return std::nullopt;
  return Clock::now();
}

// An answer with its Date masked; the body is left alone, so that a large one is not searched.
std::string maskHead(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  return maskDate(answer.substr(0, end + 4)) + answer.substr(end + 4);
}

// The stop grace seen from peers of a page larger than a socket's send buffer can grow: the
// service still holds part of its answer when the signal comes, and the peer takes it only as
// fast as its small window lets it. (An answer that fit in the kernel's buffers would reach the
// peer whole even from a process that had ended.)
class CommandLineStop : public testing::Test {
 protected:
  static constexpr int kSlowWindow = 4096;
  static constexpr std::string_view kAsk = "GET /arena HTTP/1.0\r\n\r\n";  // closed after it

  CommandLineStop() {
    std::size_t largestSendBuffer = std::size_t{4} << 20;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> largestSendBuffer >> largestSendBuffer >>
        largestSendBuffer;
    std::string page;
    while (page.size() < 2 * largestSendBuffer) {
      page += "<p>" + std::to_string(page.size()) + "</p>\n";
    }
    dir_.write("arena.html", page);
    service_.emplace(dir_.path());
    Client fast(service_->port());
    fast.send(kAsk);
    bool closed = false;
    whole_ = maskHead(fast.readToEnd(closed));
    EXPECT_TRUE(closed);
    EXPECT_GT(whole_.size(), page.size());
  }

  // A peer that asks for the page and does not read yet: once its first bytes have come, the
  // service is sending the rest.
  std::unique_ptr<Client> slowPeerUnderWay() {
    auto peer = std::make_unique<Client>(service_->port(), "127.0.0.1", kSlowWindow);
    peer->send(kAsk);
    EXPECT_FALSE(peer->silent(milliseconds(3000))) << "no answer began";
    return peer;
  }

  // Reads the rest of `peer`'s answer: whether it came whole, and the service closed it after.
  testing::AssertionResult readsWhole(Client& peer) {
    bool closed = false;
    const std::string answer = maskHead(peer.readToEnd(closed, milliseconds(3000)));
    if (answer != whole_) {
      return testing::AssertionFailure()
             << answer.size() << " bytes of " << whole_.size() << (closed ? ", then closed" : "");
    }
    if (!closed) return testing::AssertionFailure() << "whole, but not closed after";
    return testing::AssertionSuccess();
  }

  TempDir dir_;
  std::optional<Service> service_;
  std::string whole_;  // the answer to kAsk, Date masked
};

// An answer under way at the signal still goes out whole to a peer that begins to read it only
// halfway through the grace; then the process ends killed by the signal.
TEST_F(CommandLineStop, LetsTheAnswerUnderWayOut) {
  const std::unique_ptr<Client> peer = slowPeerUnderWay();
  const Clock::time_point signalled = Clock::now();
  kill(service_->pid(), SIGTERM);
  ASSERT_TRUE(stopsListening(service_->port(), milliseconds(500)));
  std::this_thread::sleep_until(signalled + server::kStopGraceTime / 2);
  EXPECT_TRUE(service_->running()) << "ended with an answer under way";
  EXPECT_TRUE(readsWhole(*peer));
  EXPECT_TRUE(endOf(*service_, server::kStopGraceTime + milliseconds(2000)));
  const int status = service_->stop(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// The grace is over as soon as the last connection has gone: here an idle one that its peer
// closes after the answer under way is out, long before the grace would run out.
TEST_F(CommandLineStop, EndsOnceTheLastConnectionHasGone) {
  auto idle = std::make_unique<Client>(service_->port());
  idle->send(post(R"({"action":"init"})"));
  ASSERT_FALSE(idle->readAtLeast(1).empty());
  std::unique_ptr<Client> peer = slowPeerUnderWay();
  kill(service_->pid(), SIGTERM);
  ASSERT_TRUE(stopsListening(service_->port(), milliseconds(500)));
  EXPECT_TRUE(readsWhole(*peer));
  peer.reset();  // the service lingers on a closed connection until its peer closes too
  EXPECT_TRUE(service_->running()) << "ended with a connection open";
  idle.reset();
  const Clock::time_point gone = Clock::now();
  const std::optional<Clock::time_point> ended = endOf(*service_, milliseconds(5000));
  ASSERT_TRUE(ended);
  EXPECT_LT(*ended - gone, milliseconds(400)) << "waited for the grace after the last connection";
  const int status = service_->stop(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// A connection that stays open keeps a stopped server alive through its grace, and no longer.
TEST(CommandLine, StopsWithinItsGrace) {
  Service service;
  Client idle(service.port());
  ASSERT_TRUE(idle.connected());
  idle.send(post(R"({"action":"init"})").substr(0, 20));
  ASSERT_TRUE(idle.silent());
  const Clock::time_point signalled = Clock::now();
  kill(service.pid(), SIGTERM);
  std::this_thread::sleep_until(signalled + server::kStopGraceTime - milliseconds(300));
  EXPECT_TRUE(service.running()) << "ended before its grace was over";
  const std::optional<Clock::time_point> ended = endOf(service, milliseconds(10000));
  ASSERT_TRUE(ended);
  EXPECT_LT(*ended - signalled, server::kStopGraceTime + milliseconds(1000));
  const int status = service.stop(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  bool closed = false;
  idle.readToEnd(closed);
  EXPECT_TRUE(closed);
}

// A loopback port the kernel chose, held for the life of the object by a socket bound there with
// SO_REUSEADDR and never listening. A service, which binds with SO_REUSEADDR too, may listen
// there meanwhile; but the kernel gives no connection a source port that a bind() holds, and no
// socket without SO_REUSEADDR can bind it.
class HeldPort {
 public:
  HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      port_ = portOf(fd_);
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }  // 0 when it could not be had

 private:
  int fd_;
  int port_ = 0;
};

// The port is free as soon as the stopped process is gone: a new one started on it at once
// always binds, time after time.
//
// Between one process and the next nothing of the service holds the port, and a connection made
// anywhere on the machine meanwhile could take it as its source port, so that the next process
// could not bind it: the test holds the port itself for its whole length (HeldPort).
TEST(CommandLine, RestartsOnTheSamePortAtOnce) {
  const HeldPort held;
  const int port = held.port();
  ASSERT_NE(port, 0) << strerror(errno);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    Service service("", "127.0.0.1", 0, port);  // throws when it cannot listen
    {
      Client c(port);
      c.send(post(R"({"action":"init"})"));
      ASSERT_FALSE(c.readAtLeast(1).empty());
    }
    const int status = service.stop(SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
}

}  // namespace
