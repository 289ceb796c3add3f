// Start-up as a user sees it: the command line, where the service listens, and why it stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

TEST(CommandLine, ListensWhereTold) {
  {
    Service everywhere("", "");
    EXPECT_TRUE(answersInit(everywhere.port(), "127.0.0.1"));
    if (ipv6Loopback()) {
      EXPECT_TRUE(answersInit(everywhere.port(), "::1"));
    }
  }
  {
    Service loopback("", "127.0.0.1");
    EXPECT_TRUE(answersInit(loopback.port(), "127.0.0.1"));
    if (ipv6Loopback()) {
      EXPECT_FALSE(answersInit(loopback.port(), "::1"));
    }
  }
  if (ipv6Loopback()) {
    Service v6("", "::1");
    EXPECT_TRUE(answersInit(v6.port(), "::1"));
    EXPECT_FALSE(answersInit(v6.port(), "127.0.0.1"));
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
    bool refused = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!refused && std::chrono::steady_clock::now() < giveUp) {
      refused = !Client(service.port()).connected();
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(service.running());
    asking.send(question.substr(question.size() - 5));
    EXPECT_EQ(
        maskDate(asking.readAtLeast(botAnswer(R"({"name":"QuenlorBruskoTictactoe"})").size())),
        botAnswer(R"({"name":"QuenlorBruskoTictactoe"})"));
    const int status = service.stop(signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  }
}

// A connection that stays open does not keep a stopped server alive past its grace.
TEST(CommandLine, StopsWithinItsGrace) {
  Service service;
  Client idle(service.port());
  ASSERT_TRUE(idle.connected());
  idle.send(post(R"({"action":"init"})").substr(0, 20));
  ASSERT_TRUE(idle.silent());
  const int status = service.stop(SIGTERM, std::chrono::seconds(10));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  bool closed = false;
  idle.readToEnd(closed);
  EXPECT_TRUE(closed);
}

// The port is free as soon as the stopped process is gone: a new one started on it at once
// always binds, time after time.
TEST(CommandLine, RestartsOnTheSamePortAtOnce) {
  int port = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    Service service("", "127.0.0.1", 0, port);  // throws when it cannot listen
    port = service.port();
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
