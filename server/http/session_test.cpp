#include "server/http/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "server/http/framing.h"
#include "server/http/held_input.h"
#include "server/limits.h"

namespace server {
namespace {

constexpr std::size_t kPageBytes = 10'000;

std::unique_ptr<BodyReader> page(const Request&, Response& w) {
  w.set("Content-Type", "text/plain");
  w.write(std::string(kPageBytes, 'p'));
  return nullptr;
}

// Answers, once the body has come, with the path and the query of its request, kept since the
// head: they must still be there.
class Echo final : public BodyReader {
 public:
  explicit Echo(const Request& r) : request_(r) {}
  bool read(std::string_view, Response&) override { return false; }
  void end(Response& w, std::string_view) override {
    w.write(std::string(request_.path) + " " + std::string(request_.rawQuery));
  }

 private:
  const Request& request_;
};

std::unique_ptr<BodyReader> echo(const Request& r, Response&) { return std::make_unique<Echo>(r); }

const Route kRoutes[] = {{"/kept", echo}, {"/", page}};

TEST(Session, RequestLivesAsLongAsItsBody) {
  Session session(kRoutes, "peer");
  std::string out;
  // The path is decoded, so it is no view of the bytes received.
  ASSERT_TRUE(
      session.receive("POST /k%65pt?a=%41 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n", out));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(session.receive("abcd", out));
  EXPECT_TRUE(out.ends_with("\r\n\r\n/kept a=%41")) << out;
}

// A peer that sends requests without reading gets at most kMaxQueuedOutput of answers queued,
// and one more answer: the session stops reading there, keeping the rest of its input, and goes
// on once what it queued has been sent, losing no request.
TEST(Session, QueuedAnswersAreBounded) {
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string flood;
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) flood += request;
  Session session(kRoutes, "peer");
  std::string out;
  ASSERT_TRUE(session.receive(flood, out));
  std::size_t answers = 0;
  std::size_t answerBytes = 0;
  for (int round = 0; round < kRequests && !out.empty(); ++round) {
    const std::size_t each =
        out.find("HTTP/1.1", 1) == std::string::npos ? out.size() : out.find("HTTP/1.1", 1);
    answerBytes = each;
    if (session.paused()) {
      EXPECT_GE(out.size(), kMaxQueuedOutput);
      EXPECT_LT(out.size(), kMaxQueuedOutput + each) << "queued past the bound";
    }
    answers += out.size() / each;
    out.clear();
    if (!session.paused()) break;
    ASSERT_TRUE(session.receive({}, out));
  }
  EXPECT_GT(answerBytes, kPageBytes);
  EXPECT_EQ(answers, static_cast<std::size_t>(kRequests));
  EXPECT_TRUE(session.idle());
}

// ---- Exchanges cut at every point.

// The clock of the answers' Date while a test runs: `now`, from kStart on, moved by the test.
constexpr std::time_t kStart = 1'797'933'845;  // Tue, 22 Dec 2026 10:04:05 GMT
std::time_t now = kStart;
struct TestClock {
  static std::time_t wallNow() { return now; }
};

class SessionExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    now = kStart;
    setDateClock<TestClock>();
  }
  void TearDown() override { setDateClock<base::RealClock>(); }
};

// Answers "hi" at once, whatever the body.
std::unique_ptr<BodyReader> hi(const Request&, Response& w) {
  w.set("Content-Type", "text/plain");
  w.write("hi");
  return nullptr;
}

// Answers, once the body has ended, with the body in brackets, piece after piece merged, and
// " cut off" when it did not come whole.
class Collect final : public BodyReader {
 public:
  bool read(std::string_view bytes, Response&) override {
    body_.append(bytes);
    return false;
  }
  void end(Response& w, std::string_view readError) override {
    w.set("Content-Type", "text/plain");
    w.write("[" + body_ + "]" + (readError.empty() ? "" : " cut off"));
  }

 private:
  std::string body_;
};

std::unique_ptr<BodyReader> collect(const Request&, Response&) {
  return std::make_unique<Collect>();
}

const Route kExchangeRoutes[] = {{"/collect", collect}, {"/", hi}};

// The bytes of an answer of the server at `now`: its status line, `fields`, the fields the
// server adds, and the body.
std::string answer(std::string_view statusLine, std::string_view fields, std::string_view body,
                   std::string_view connection = "", bool withBody = true) {
  std::string a = std::string(statusLine) + "\r\n" + std::string(fields) +
                  "Content-Length: " + std::to_string(body.size()) +
                  "\r\nDate: " + formatHttpDate(now) + "\r\n";
  if (!connection.empty()) a += "Connection: " + std::string(connection) + "\r\n";
  return a + "\r\n" + (withBody ? std::string(body) : "");
}
std::string text(std::string_view body, std::string_view connection = "") {
  return answer("HTTP/1.1 200 OK", "Content-Type: text/plain\r\n", body, connection);
}
std::string refusal(std::string_view status) {
  return answer("HTTP/1.1 " + std::string(status), "Content-Type: text/plain; charset=utf-8\r\n",
                status, "close");
}

struct Exchange {
  const char* name;
  std::string input;   // what the peer sends, then it closes its side
  std::string output;  // all the session sends back
  bool closes;         // the session ends the connection before the peer's end
};

// What the session sends back to `pieces`, then the peer's end; `closed` tells whether the
// session ended the connection first.
std::string exchange(const std::vector<std::string_view>& pieces, HeadReading reading,
                     bool& closed) {
  Session session(kExchangeRoutes, "peer", reading);
  std::string out;
  closed = false;
  for (const std::string_view piece : pieces) {
    // Each piece in a buffer of its own, gone once receive() returns, as a transport's is.
    const std::string bytes(piece);
    if (!session.receive(bytes, out)) {
      closed = true;
      return out;
    }
  }
  session.receiveEof(out);
  return out;
}

// Checks the exchange whole, then cut into two and three pieces at every point, up to the
// first cut that answers otherwise.
void checkCuts(const Exchange& e, HeadReading reading) {
  SCOPED_TRACE(reading == HeadReading::kBeastOnly ? "every head read by Beast" : "common heads");
  const std::string_view in = e.input;
  auto same = [&](const std::vector<std::string_view>& pieces, std::size_t i, std::size_t j) {
    bool closed = false;
    const std::string out = exchange(pieces, reading, closed);
    EXPECT_EQ(out, e.output) << "cut after bytes " << i << " and " << j;
    EXPECT_EQ(closed, e.closes) << "cut after bytes " << i << " and " << j;
    return out == e.output && closed == e.closes;
  };
  if (!same({in}, in.size(), in.size())) return;
  for (std::size_t i = 1; i < in.size(); ++i) {
    if (!same({in.substr(0, i), in.substr(i)}, i, in.size())) return;
    for (std::size_t j = i + 1; j < in.size(); ++j) {
      if (!same({in.substr(0, i), in.substr(i, j - i), in.substr(j)}, i, j)) return;
    }
  }
}

// Every exchange, whole and cut into two or three pieces at every point, under both readings
// of heads, gets the same answer bytes.
TEST_F(SessionExchange, AnswersHoweverTheInputIsCut) {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::vector<Exchange> exchanges = {
      {"a common head", get, text("hi"), false},
      {"pipelined", get + "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", text("hi") + text("hi"), false},
      {"a body", "POST /collect HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello" + get,
       text("[hello]") + text("hi"), false},
      {"a chunked body",
       "POST /collect HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       text("[abcde]"), false},
      {"a body cut off by the peer's end",
       "POST /collect HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc",
       text("[abc] cut off", "close"), false},
      {"100 Continue before the body it invites",
       "POST /collect HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 100 Continue\r\n\r\n" + text("[ok]"), false},
      {"no 100 Continue without a body",
       "POST /collect HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
       text("[]"), false},
      {"no 100 Continue without a body, chunked or not",
       "POST /collect HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n" + get,
       text("[]") + text("hi"), false},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n" + get,
       answer("HTTP/1.0 200 OK", "Content-Type: text/plain\r\n", "hi"), true},
      {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       answer("HTTP/1.0 200 OK", "Content-Type: text/plain\r\n", "hi", "keep-alive"), false},
      {"HTTP/1.0, keep-alive and close: close wins",
       "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n" + get,
       answer("HTTP/1.0 200 OK", "Content-Type: text/plain\r\n", "hi", "close"), true},
      {"HTTP/1.0, close after keep-alive in a field of its own",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" + get,
       answer("HTTP/1.0 200 OK", "Content-Type: text/plain\r\n", "hi", "close"), true},
      {"Connection: close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + get,
       text("hi", "close"), true},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
       answer("HTTP/1.1 200 OK", "Content-Type: text/plain\r\n", "hi", "", false), false},
      {"a path made clean", "GET /a/../x?q HTTP/1.1\r\nHost: h\r\n\r\n",
       answer("HTTP/1.1 301 Moved Permanently",
              "Location: /x?q\r\nContent-Type: text/html; charset=utf-8\r\n",
              "<a href=\"/x?q\">Moved Permanently</a>.\n\n"),
       false},
      {"no Host", "GET / HTTP/1.1\r\n\r\n" + get, refusal("400 Bad Request"), true},
      {"a coding not implemented",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       refusal("501 Not Implemented"), true},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", refusal("505 HTTP Version Not Supported"),
       true},
  };
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.name);
    checkCuts(e, HeadReading::kCommonDirectly);
    checkCuts(e, HeadReading::kBeastOnly);
  }
}

// The Date is the second's: the cached end of the answer, Date and Connection, is made again
// when the second changes, for every form of that end.
TEST_F(SessionExchange, DateFollowsTheClock) {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string inputs[] = {get, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                                "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                                "GET / HTTP/1.1\r\n\r\n"};
  for (const std::time_t second : {now, now + 1, now + 1, now + 61, now + 86'400}) {
    now = second;
    for (const std::string& input : inputs) {
      Session session(kExchangeRoutes, "peer");
      std::string out;
      session.receive(input, out);
      EXPECT_NE(out.find("\r\nDate: " + formatHttpDate(now) + "\r\n"), std::string::npos) << out;
    }
  }
}

// ---- The budget of held input.

std::size_t wholePages(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// The start of a head not yet whole, `bytes` long: its request line, which the parser takes at
// once, and a field without end, which is held.
constexpr std::string_view kLine = "GET / HTTP/1.1\r\n";
std::string partialHead(std::size_t bytes) {
  std::string head = std::string(kLine) + "Host: h\r\nX-Pad: ";
  head.resize(bytes, 'a');
  return head;
}

// What a head not yet whole of `bytes` holds of the budget.
std::size_t charge(std::size_t bytes) {
  const std::size_t held = bytes - kLine.size();
  return held <= kSmallHeldBytes ? 0 : wholePages(held);
}

// Runs with the budget a test sets, and checks that every byte went back by the end.
class HeldBudget : public SessionExchange {
 protected:
  void SetUp() override {
    SessionExchange::SetUp();
    ASSERT_EQ(heldBytesInAll(), 0u);
    budgetBefore_ = setHeldBytesBudget(kHeldBytesBudget);
  }
  void TearDown() override {
    setHeldBytesBudget(budgetBefore_);
    EXPECT_EQ(heldBytesInAll(), 0u) << "held bytes not given back";
    SessionExchange::TearDown();
  }

 private:
  std::size_t budgetBefore_ = 0;
};

// Sessions that each hold a head not yet whole, one after another: those that fit the budget
// are held; the first that would pass it is answered 431 and closed, and what it held goes back.
TEST_F(HeldBudget, HeadsPastTheBudgetAreRefused) {
  constexpr std::size_t kHead = kReadChunk;  // what one read brings at most
  const std::size_t each = charge(kHead);
  const std::string tooLarge = refusal("431 Request Header Fields Too Large");
  const struct {
    const char* name;
    std::size_t budget;
    std::size_t head;         // each head's bytes
    std::size_t heads;        // how many, a session each
    std::size_t refusedFrom;  // the first refused, or `heads`
  } cases[] = {
      {"under the budget", 4 * each, kHead, 3, 3},
      {"at the budget", 3 * each, kHead, 3, 3},
      {"over the budget", 3 * each, kHead, 4, 3},
      {"over by a byte", 3 * each - 1, kHead, 3, 2},
      {"no budget", 0, kHead, 2, 0},
      {"heads of the small size never charged", 0, kSmallHeldBytes + kLine.size(), 50, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setHeldBytesBudget(c.budget);
    std::vector<std::unique_ptr<Session>> sessions;
    for (std::size_t i = 0; i < c.heads; ++i) {
      SCOPED_TRACE(i);
      auto& session = sessions.emplace_back(std::make_unique<Session>(kExchangeRoutes, "peer"));
      std::string out;
      const bool open = session->receive(partialHead(c.head), out);
      const bool refused = i >= c.refusedFrom;
      EXPECT_EQ(open, !refused);
      EXPECT_EQ(out, refused ? tooLarge : "");
      EXPECT_EQ(heldBytesInAll(), std::min(i + 1, c.refusedFrom) * charge(c.head));
      EXPECT_LE(heldBytesInAll(), c.budget);
    }
    sessions.clear();
    EXPECT_EQ(heldBytesInAll(), 0u);
  }
}

// A head that grows in pieces is held in a buffer as large as what has come, in whole pages,
// never more; the piece that would take it past the budget is refused.
TEST_F(HeldBudget, HeadGrowsAsItComesUpToTheBudget) {
  constexpr std::size_t kPiece = 1000;
  const std::size_t budget = wholePages(100 * kPiece);
  setHeldBytesBudget(budget);
  Session session(kExchangeRoutes, "peer");
  std::string out;
  std::string head = partialHead(kLine.size() + 1);
  ASSERT_TRUE(session.receive(head, out));
  for (std::size_t i = 0;; ++i) {
    ASSERT_LT(i, 200u);
    const std::string piece(kPiece, 'b');
    const bool fits = charge(head.size() + kPiece) <= budget;
    ASSERT_EQ(session.receive(piece, out), fits) << head.size();
    if (!fits) break;
    head += piece;
    EXPECT_EQ(heldBytesInAll(), charge(head.size())) << head.size();
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(out, refusal("431 Request Header Fields Too Large"));
  EXPECT_EQ(heldBytesInAll(), 0u);

  // The buffer itself, as the session uses it: its size follows its bytes.
  HeldInput held;
  for (std::size_t size = 0; size < kMaxHeadBytes; size += kReadChunk) {
    ASSERT_TRUE(held.append(std::string(kReadChunk, 'c'), true));
    EXPECT_EQ(held.capacity(), wholePages(held.size()));
    EXPECT_EQ(held.charged(), held.capacity());
  }
  held.keepLast(kReadChunk + 1);
  EXPECT_EQ(held.capacity(), wholePages(kReadChunk + 1));
  EXPECT_EQ(held.view(), "c" + std::string(kReadChunk, 'c'));
  held.keepLast(10);
  EXPECT_EQ(held.charged(), 0u);
  EXPECT_EQ(held.view(), std::string(10, 'c'));
}

// Whatever ends a held head gives back all it held: its completion, its refusal, the peer's
// end or a reset, the session's end. A long request line is held for its request, and a chunk
// line like a head.
TEST_F(HeldBudget, HeldBytesGoBack) {
  const std::string head = partialHead(kReadChunk);
  const std::string longLine = "GET /" + std::string(2 * kSmallHeldBytes, 'p') + " HTTP/1.1\r\n";
  const std::string chunkLine =
      "POST /collect HTTP/1.1\r\nHost: h\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1;x=" +
      std::string(2 * kSmallHeldBytes, 'x');
  enum class End { kComplete, kOverLimit, kEof, kReset, kDestroyed };
  const struct {
    const char* name;
    std::string start;
    End end;
  } cases[] = {
      {"completed", head + "\r\n", End::kComplete},
      {"over the limit", head, End::kOverLimit},
      {"the peer's end", head, End::kEof},
      {"a reset", head, End::kReset},
      {"the session's end", head, End::kDestroyed},
      {"a long request line, completed", longLine + "Host: h\r\n", End::kComplete},
      {"a long request line, the session's end", longLine, End::kDestroyed},
      {"a chunk line, the peer's end", chunkLine, End::kEof},
      {"a chunk line, the session's end", chunkLine, End::kDestroyed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_unique<Session>(kExchangeRoutes, "peer");
    std::string out;
    ASSERT_TRUE(session->receive(c.start, out));
    EXPECT_GT(heldBytesInAll(), 0u);
    switch (c.end) {
      case End::kComplete:
        EXPECT_TRUE(session->receive("\r\n", out));
        EXPECT_EQ(out, text("hi"));
        EXPECT_TRUE(session->idle());
        break;
      case End::kOverLimit:
        for (std::size_t sent = head.size(); sent <= kMaxHeadBytes; sent += kReadChunk) {
          if (!session->receive(std::string(kReadChunk, 'a'), out)) break;
        }
        EXPECT_EQ(out, refusal("431 Request Header Fields Too Large"));
        break;
      case End::kEof:
        session->receiveEof(out);
        break;
      case End::kReset:
        session->receiveError("read: Connection reset by peer");
        break;
      case End::kDestroyed:
        session.reset();
        break;
    }
    EXPECT_EQ(heldBytesInAll(), 0u);
  }
}

}  // namespace
}  // namespace server
