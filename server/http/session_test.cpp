#include "server/http/session.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace server
