#include "server/http/framing.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>

#include "base/clock.h"

namespace server {
namespace {

// A wall clock as base/clock.h has it, that a test sets.
struct SetClock {
  static inline std::time_t now = 0;
  static std::time_t wallNow() { return now; }
};

TEST(Framing, HttpDate) {
  struct Case {
    std::time_t when;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},     // a leap day
      {1797933845, "Tue, 22 Dec 2026 10:04:05 GMT"},    // days and hours of two digits
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},  // the last second of four digits
  };
  for (const Case& c : cases) EXPECT_EQ(formatHttpDate(c.when), c.text) << c.when;
  EXPECT_EQ(httpDate().size(), 29u);
  EXPECT_EQ(httpDate(), formatHttpDate(std::time(nullptr))) << "or the second just changed";
}

// The Date is the set clock's second in every ending of an answer's fields, on every thread, and
// is remade when the clock moves on or is set back.
TEST(Framing, DateReadsTheClockSet) {
  setDateClock<SetClock>();
  const auto answerDate = [](ConnectionField connection) {
    Response w;
    w.set("Content-Type", "text/plain");
    std::string out;
    appendAnswer(out, 1, w, false, connection);
    const std::size_t at = out.find("\r\nDate: ");
    return at == std::string::npos ? out : out.substr(at + 8, 29);
  };
  for (const std::time_t when : {std::time_t{1797933845}, std::time_t{1797933846},
                                 std::time_t{1797933845}, std::time_t{951782400}}) {
    SetClock::now = when;
    const std::string want = formatHttpDate(when);
    EXPECT_EQ(httpDate(), want);
    for (const auto connection :
         {ConnectionField::kNone, ConnectionField::kClose, ConnectionField::kKeepAlive}) {
      EXPECT_EQ(answerDate(connection), want) << static_cast<int>(connection);
    }
    std::string other;
    std::thread([&other] { other = httpDate(); }).join();
    EXPECT_EQ(other, want);
  }
  setDateClock<base::RealClock>();
  EXPECT_EQ(httpDate(), formatHttpDate(std::time(nullptr))) << "or the second just changed";
}

TEST(Framing, FieldsInOrder) {
  Response w;
  w.set("X-One", "1");
  w.write("<!DOCTYPE html>");
  std::string out;
  appendAnswer(out, 1, w, false, ConnectionField::kKeepAlive);
  const std::string date = "Date: " + std::string(httpDate()) + "\r\n";
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 15\r\n" +
                date + "Connection: keep-alive\r\n\r\n<!DOCTYPE html>");
  out.clear();
  // The type sniffed for the first answer was not stored in the response, so this appends a new
  // line in the spelling given here and marks the response as typed, which keeps the second answer
  // from being sniffed.
  w.set("content-type", "text/x");  // replaced in place, whatever its case
  w.writeHeader(404);
  // The response was not cleared and still holds its 15-byte body: the true argument leaves the
  // body out, while Content-Length still counts it.
  appendAnswer(out, 0, w, true, ConnectionField::kClose);
  EXPECT_EQ(out,
            "HTTP/1.0 404 Not Found\r\nX-One: 1\r\ncontent-type: text/x\r\n"
            "Content-Length: 15\r\n" +
                date + "Connection: close\r\n\r\n");
}

// Fixed fields added first are kept by reference; what is added or set after them follows them,
// and setting one of them replaces it in place.
TEST(Framing, FixedFieldsThenOthers) {
  // Static, because a response keeps a pointer to the first fields added, and because the lambdas
  // below must name these without a capture to convert to the function pointer in Case.
  static const Fields kFixed{{"A", "1"}, {"Content-Type", "text/plain"}};
  static const Fields kMore{{"B", "2"}};
  const std::string end = "Content-Length: 2\r\nDate: " + std::string(httpDate()) + "\r\n\r\nhi";
  struct Case {
    const char* what;
    void (*make)(Response&);
    const char* fields;
  };
  const Case cases[] = {
      {"fixed alone", [](Response& w) { w.add(kFixed); }, "A: 1\r\nContent-Type: text/plain\r\n"},
      {"then more", [](Response& w) { w.add(kFixed), w.add(kMore), w.set("C", "3"); },
       "A: 1\r\nContent-Type: text/plain\r\nB: 2\r\nC: 3\r\n"},
      {"then one replaced", [](Response& w) { w.add(kFixed), w.add(kMore), w.set("a", "9"); },
       "A: 9\r\nContent-Type: text/plain\r\nB: 2\r\n"},
      {"after a field set", [](Response& w) { w.set("C", "3"), w.add(kFixed); },
       "C: 3\r\nA: 1\r\nContent-Type: text/plain\r\n"},
  };
  Response w;  // reused, as a session reuses it
  for (const Case& c : cases) {
    c.make(w);
    w.write("hi");
    std::string out;
    appendAnswer(out, 1, w, false, ConnectionField::kNone);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + std::string(c.fields) + end) << c.what;
    w.clear();
  }
  w.add(kMore);
  w.write("hi");
  std::string out;
  appendAnswer(out, 1, w, false, ConnectionField::kNone);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nB: 2\r\nContent-Type: text/plain; charset=utf-8\r\n" + end)
      << "the type is sniffed again after a clear";
}

TEST(Framing, Refusals) {
  for (const auto& [status, text] :
       {std::pair{400, "400 Bad Request"}, std::pair{501, "501 Not Implemented"},
        std::pair{505, "505 HTTP Version Not Supported"}}) {
    std::string out;
    appendRefusal(out, 1, status);
    const std::string body(text);
    // The body repeats the status text, so its length varies with the status: 15 bytes for "400
    // Bad Request", 19 for the 501.
    EXPECT_EQ(out, "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nDate: " +
                       std::string(httpDate()) + "\r\nConnection: close\r\n\r\n" + body);
  }
}

// The pieces of an answer are copied in size classes (up to 3, 7, 15 and 32 bytes, and longer):
// a field and a body of every length across them come out whole and in place.
TEST(Framing, PiecesOfEveryLength) {
  setDateClock<SetClock>();
  SetClock::now = 1797933845;
  const std::string date = "Date: Tue, 22 Dec 2026 10:04:05 GMT\r\n";
  for (std::size_t fieldLength = 0; fieldLength <= 40; fieldLength += 3) {
    for (std::size_t bodyLength = 0; bodyLength <= 70; ++bodyLength) {
      std::string value, body;
      for (std::size_t i = 0; i < fieldLength; ++i) value += static_cast<char>('a' + i % 26);
      for (std::size_t i = 0; i < bodyLength; ++i) body += static_cast<char>('A' + i % 26);
      Response w;
      w.set("X", value);
      w.set("Content-Type", "text/plain");
      w.write(body);
      std::string out = "kept";
      appendAnswer(out, 1, w, false, ConnectionField::kNone);
      EXPECT_EQ(out, "keptHTTP/1.1 200 OK\r\nX: " + value +
                         "\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(bodyLength) + "\r\n" + date + "\r\n" + body)
          << fieldLength << " " << bodyLength;
    }
  }
  setDateClock<base::RealClock>();
}

}  // namespace
}  // namespace server
