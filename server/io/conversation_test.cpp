#include "server/io/conversation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/limits.h"

namespace server {
namespace {

using Step = Conversation::Step;

std::unique_ptr<BodyReader> ok(const Request&, Response& w) {
  w.set("Content-Type", "text/plain");
  w.write("ok");
  return nullptr;
}

std::unique_ptr<BodyReader> big(const Request&, Response& w) {
  w.set("Content-Type", "text/plain");
  w.write(std::string(100'000, 'b'));
  return nullptr;
}

const Route kRoutes[] = {{"/big", big}, {"/", ok}};

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kGetClose = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// A transport in memory: it does what each step says, as a socket's transport would, and
// records the steps and what was sent.
class Transport {
 public:
  Step receive(std::string_view bytes) {
    out_.clear();
    return follow(conversation_.received(bytes, out_));
  }
  Step end() {
    out_.clear();
    return follow(conversation_.ended(out_));
  }
  Step fail() { return follow(conversation_.failed("read: reset")); }

  const std::string& sent() const { return sent_; }
  int sends() const { return sends_; }
  bool lingering() const { return conversation_.lingering(); }

 private:
  // Sends whole what kSend asks for, and reports it sent; returns the first step that is not a
  // send.
  Step follow(Step step) {
    while (step == Step::kSend) {
      ++sends_;
      EXPECT_FALSE(out_.empty());
      sent_ += out_;
      step = conversation_.sent(out_);
    }
    return step;
  }

  Conversation conversation_{kRoutes, "peer"};
  std::string out_;
  std::string sent_;
  int sends_ = 0;
};

int answers(const std::string& sent) {
  int n = 0;
  for (std::size_t at = sent.find("HTTP/1."); at != std::string::npos;
       at = sent.find("HTTP/1.", at + 1)) {
    ++n;
  }
  return n;
}

// What follows each answer, a request at a time and with every request cut at every byte.
TEST(Conversation, WhatFollowsAnAnswer) {
  struct Case {
    const char* what;
    std::string input;
    Step last;  // the step after the last byte
    int answers;
  };
  const Case cases[] = {
      {"a kept connection reads on", kGet, Step::kRead, 1},
      {"pipelined, then reads on", kGet + kGet + kGet, Step::kRead, 3},
      {"a close lingers after the answer", kGet + kGetClose, Step::kLinger, 2},
      {"a refused request lingers after the refusal", "NOT HTTP\r\n\r\n", Step::kLinger, 1},
      {"HTTP/1.0 lingers", "GET / HTTP/1.0\r\n\r\n", Step::kLinger, 1},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut < c.input.size(); ++cut) {
      SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
      Transport t;
      const Step first =
          cut > 0 ? t.receive(std::string_view(c.input).substr(0, cut)) : Step::kRead;
      const Step last = t.receive(std::string_view(c.input).substr(cut));
      if (first == Step::kLinger) {  // closing already: the rest is read and dropped
        EXPECT_EQ(last, Step::kRead);
      } else {
        EXPECT_EQ(first, Step::kRead);
        EXPECT_EQ(last, c.last);
      }
      EXPECT_EQ(answers(t.sent()), c.answers);
    }
  }
}

// After the last answer, the peer's bytes are read and dropped up to kMaxDrainBytes; a byte
// more closes the connection, as does the peer's end or a failure.
TEST(Conversation, LingerDrainsWithinItsBudget) {
  Transport t;
  ASSERT_EQ(t.receive(kGetClose), Step::kLinger);
  EXPECT_EQ(t.receive(std::string(kMaxDrainBytes - 1, 'x')), Step::kRead);
  EXPECT_EQ(t.receive("x"), Step::kRead);
  EXPECT_EQ(t.receive("x"), Step::kClose);
  EXPECT_EQ(answers(t.sent()), 1);

  Transport ending;
  ASSERT_EQ(ending.receive(kGetClose), Step::kLinger);
  EXPECT_EQ(ending.end(), Step::kClose);
  Transport failing;
  ASSERT_EQ(failing.receive(kGetClose), Step::kLinger);
  EXPECT_EQ(failing.fail(), Step::kClose);
}

// A peer that sends many requests at once gets its answers in sends of about kMaxQueuedOutput,
// each asked for once the one before has gone, and then the connection reads on.
TEST(Conversation, PausedRequestsComeBeforeNewBytes) {
  std::string flood;
  for (int i = 0; i < 20; ++i) flood += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  Transport t;
  EXPECT_EQ(t.receive(flood), Step::kRead);
  EXPECT_EQ(answers(t.sent()), 20);
  EXPECT_GE(t.sends(), static_cast<int>(20 * 100'000 / (kMaxQueuedOutput + 100'000)));
}

// The peer's end: a last answer goes out before the close; with nothing to answer, the close
// comes at once.
TEST(Conversation, ThePeersEnd) {
  Transport idle;
  EXPECT_EQ(idle.end(), Step::kClose);
  EXPECT_EQ(idle.sends(), 0);

  Transport cut;  // a request cut off within its head: nothing to answer
  ASSERT_EQ(cut.receive(kGet.substr(0, 10)), Step::kRead);
  EXPECT_EQ(cut.end(), Step::kClose);
  EXPECT_EQ(cut.sends(), 0);

  Transport failed;
  ASSERT_EQ(failed.receive(kGet.substr(0, 10)), Step::kRead);
  EXPECT_EQ(failed.fail(), Step::kClose);
}

}  // namespace
}  // namespace server
