// The io_uring transport with its read buffers made scarce: a server in a child process of the
// test, on one CPU (so one worker) with two read buffers, so that a handful of connections runs
// out of them all the time. Reads that find no buffer wait for one; nothing a peer does then may
// lose an answer, hang a connection or touch a connection that is gone (the child is killed by the
// stop signal at the end, not by a fault: under ASan a fault ends it otherwise).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bot/bot.h"
#include "server/server.h"
#include "tests/harness.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

const std::string kName = R"({"name":"QuenlorBruskoTictactoe"})";

class ScarceBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    int ports[2];
    ASSERT_EQ(pipe(ports), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(ports[0]);
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(static_cast<unsigned>(std::max(sched_getcpu(), 0)), &one);
      sched_setaffinity(0, sizeof one, &one);
      static const server::Route routes[] = {{"/", bot::parseQuery}};
      server::ServeOptions options;
      options.uringBuffers = 1;
      options.listening = [fd = ports[1]](int port) {
        (void)!write(fd, &port, sizeof port);
        close(fd);
      };
      const server::Stopped stopped = server::serve("127.0.0.1:0", routes, options);
      if (stopped.signal != 0) server::dieBy(stopped.signal);
      _exit(3);
    }
    close(ports[1]);
    ASSERT_EQ(read(ports[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
    close(ports[0]);
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 5000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ADD_FAILURE() << "the server did not stop";
      return;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << "the server ended otherwise than by the stop signal: wait status " << status;
  }

  bool answers() {
    Client c(port_);
    c.send(post(R"({"action":"init"})"));
    return maskDate(c.readAtLeast(botAnswer(kName).size(), 5s)) == botAnswer(kName);
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// Sixteen connections at once, each sending three questions a byte at a time: every one is
// answered, in order.
TEST_F(ScarceBuffers, EveryQuestionIsAnswered) {
  const std::string question = post(R"({"action":"init"})");
  std::atomic<int> right{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 16; ++i) {
    peers.emplace_back([&] {
      Client c(port_);
      for (int q = 0; q < 3; ++q) {
        for (const char b : question) c.send(std::string_view(&b, 1));
      }
      std::string want;
      for (int q = 0; q < 3; ++q) want += botAnswer(kName);
      if (maskDate(c.readAtLeast(want.size(), 10s)) == want) ++right;
    });
  }
  for (std::thread& t : peers) t.join();
  EXPECT_EQ(right.load(), 16);
  EXPECT_TRUE(answers());
}

// Connections that ask to close and then go on sending while the server lingers: reads waiting
// for a buffer meet the end of the linger in the same batch of completions, time after time.
TEST_F(ScarceBuffers, LingeringConnectionsThatKeepSending) {
  const std::string question =
      "POST / HTTP/1.1\r\nHost: test\r\nConnection: close\r\nContent-Length: 17\r\n\r\n"
      R"({"action":"init"})";
  const std::string piece(32, 'x');
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  std::atomic<int> answered{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 48; ++i) {
    peers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        Client c(port_);
        c.send(question);
        if (!c.readAtLeast(12, 5s).starts_with("HTTP/1.1 200")) continue;
        ++answered;
        for (int n = 0; n < 20000 && std::chrono::steady_clock::now() < until; ++n) {
          c.send(piece);  // fails quietly once the server has closed
          std::this_thread::sleep_for(100us);
        }
      }
    });
  }
  for (std::thread& t : peers) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(answers());
}

}  // namespace
