// The service as a peer sees it: the real binary on a loopback port, raw bytes in and out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

const std::string kName = R"({"name":"QuenlorBruskoTictactoe"})";
const std::string kPage = "<!DOCTYPE html><title>arena</title>\n";

std::string serverAnswer(int status, std::string_view reason, std::string_view version = "1.1") {
  const std::string body = std::to_string(status) + " " + std::string(reason);
  return "HTTP/" + std::string(version) + " " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nDate: *\r\nConnection: close\r\n\r\n" + body;
}

// The 301 to `location`; for GET and HEAD its body links there (with '&' written as HTML wants).
std::string redirect(std::string_view location, bool withBody = true) {
  std::string href;
  for (char c : location) href += c == '&' ? std::string("&amp;") : std::string(1, c);
  const std::string body = withBody ? "<a href=\"" + href + "\">Moved Permanently</a>.\n\n" : "";
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(location) + "\r\n" +
         (withBody ? "Content-Type: text/html; charset=utf-8\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\nDate: *\r\n\r\n" + body;
}

// `answer` with a Connection field of `value` at the end of its fields.
std::string withConnection(std::string answer, std::string_view value) {
  return answer.insert(answer.find("\r\n\r\n") + 2, "Connection: " + std::string(value) + "\r\n");
}

std::string page(std::string_view body, std::string_view type = "text/html; charset=utf-8") {
  return "HTTP/1.1 200 OK\r\n" +
         (body.empty() ? std::string() : "Content-Type: " + std::string(type) + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\nDate: *\r\n\r\n" +
         std::string(body);
}

const std::string kPageMissing =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "36\r\nDate: *\r\n\r\n404 Something went wrong - Not Found";

// One exchange on a fresh connection: what is sent, exactly what comes back (Date masked), whether
// the service then closes the connection, and the log line it writes, if any.
struct Row {
  const char* name;
  std::string request;
  std::string response;
  bool closes = false;
  const char* log = nullptr;  // a pattern for the line after the time stamp
};

// The service writes the time stamp, then the message.
const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class Blackbox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    dir_->write("arena.html", kPage);
    service_ = new Service(dir_->path());
  }
  static void TearDownTestSuite() {
    delete service_;
    delete dir_;
  }

  void check(const Row& row) {
    SCOPED_TRACE(row.name);
    const std::size_t logBefore = service_->log().size();
    Client c(service_->port());
    ASSERT_TRUE(c.connected());
    c.send(row.request);
    std::string got;
    if (row.closes) {
      bool closed = false;
      got = c.readToEnd(closed);
      EXPECT_TRUE(closed) << "the connection stayed open";
    } else {
      got = c.readAtLeast(row.response.size());
      EXPECT_TRUE(c.silent()) << "more bytes, or a close, after the answer";
    }
    EXPECT_EQ(maskDate(got), row.response);
    const std::string logged = service_->log().substr(logBefore);
    if (row.log == nullptr) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_TRUE(std::regex_match(logged, std::regex(std::string(kStamp) + row.log)))
          << "log: " << logged;
    }
  }

  static TempDir* dir_;
  static Service* service_;
};

TempDir* Blackbox::dir_ = nullptr;
Service* Blackbox::service_ = nullptr;

const char* kPanic = "http: panic serving 127\\.0\\.0\\.1:[0-9]+: ";

TEST_F(Blackbox, Questions) {
  const std::string panicEof = std::string(kPanic) + "EOF\n    in bot::parseQuery.*\n";
  const std::string panicType = std::string(kPanic) + "[^\n]+\n    in bot::parseQuery.*\n";
  const std::string panicCut = std::string(kPanic) + "unexpected EOF\n    in bot::parseQuery.*\n";
  const std::vector<Row> rows = {
      {"init", post(R"({"action":"init"})"), botAnswer(kName)},
      {"key matched ignoring case", post(R"({"Action":"init"})"), botAnswer(kName)},
      {"key in capitals", post(R"({"ACTION":"init"})"), botAnswer(kName)},
      {"action compared exactly", post(R"({"action":"INIT"})"), botAnswer("Error INIT")},
      {"no action", post("{}"), botAnswer("Error ")},
      {"null body", post("null"), botAnswer("Error ")},
      {"bytes after the value", post(R"( {"action":"init"}}}not json)"), botAnswer(kName)},
      {"unknown keys skipped", post(R"({"action":"init","extra":{"deep":[1,2,3]}})"),
       botAnswer(kName)},
      {"later action wins", post(R"({"action":"init","action":"again"})"),
       botAnswer("Error again")},
      {"text for an integer", post(R"({"action":"init","players":"2"})"), "", true,
       panicType.c_str()},
      {"fraction for an integer", post(R"({"action":"init","players":2.5})"), "", true,
       panicType.c_str()},
      {"array body", post(R"([{"action":"init"}])"), "", true, panicType.c_str()},
      {"value cut off", post(R"({"action":"in)"), "", true, panicCut.c_str()},
      {"empty body", post(""), "", true, panicEof.c_str()},
      {"GET without a body", "GET / HTTP/1.1\r\nHost: test\r\n\r\n", "", true, panicEof.c_str()},
      {"preflight",
       "OPTIONS / HTTP/1.1\r\nHost: test\r\nOrigin: http://a.example\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       "", true, panicEof.c_str()},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\n{\"act\r\nc\r\nion\":\"init\"}\r\n0\r\n\r\n",
       botAnswer(kName)},
      {"content type never looked at",
       "POST /any/path?q=1 HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
       "Content-Length: 17\r\n\r\n{\"action\":\"init\"}",
       botAnswer(kName)},
      {"a 1.1 MB game-id is checked, not kept",
       post(R"({"game-id":")" + std::string(1'100'000, 'g') + R"(","action":"init"})"),
       botAnswer(kName)},
      {"a 1.1 MB you is kept, and too long",
       post(R"({"action":"init","you":")" + std::string(1'100'000, 'y') + R"("})"), "", true,
       panicType.c_str()},
  };
  for (const Row& row : rows) check(row);
}

// How a turn's question on the wire becomes the engine's position, and its move the answer: the
// texts of the board and of "you", the fields around them. The engine's own positions are
// tictactoe_test's.
TEST_F(Blackbox, Turns) {
  auto turn = [](std::string_view fields) {
    return post(R"({"action":"play-turn",)" + std::string(fields) + "}");
  };
  auto move = [](std::string_view play, int score) {
    return botAnswer(R"({"play":")" + std::string(play) + R"(","Comment":"score )" +
                     std::to_string(score) + R"("})");
  };
  const std::vector<Row> rows = {
      {"no board", turn(R"("you":"X")"), move("0-0", 0)},
      {"blank board", turn(R"("you":"X","board":{"0-0":"","1-1":" "})"), move("0-0", 0)},
      {"any other text is the opponent", turn(R"("you":"X","board":{"0-0":"Z","0-1":"Z"})"),
       move("0-2", -94)},
      {"case and blanks count", turn(R"("you":"X","board":{"0-0":"x","0-1":"X "})"),
       move("0-2", -94)},
      {"no you, no board", turn(R"("board":{})"), move("-1--1", -999)},
      {"no you: only blanks are free", turn(R"("board":{"0-0":" ","1-1":"O"})"), move("0-0", 91)},
      {"you a blank", turn(R"("you":" ","board":{"0-0":" ","0-1":" "})"), move("0-2", 97)},
      {"other fields change nothing",
       turn(R"("game-id":"g","game":"chess","players":7,"player-index":3,"you":"O",)"
            R"("board":{"0-0":"X"}})"),
       move("1-1", 0)},
      {"boards merge, the later cell winning",
       turn(R"("you":"X","board":{"0-0":"X","0-1":"O"},"board":{"0-1":"X"})"), move("0-2", 97)},
      {"a 1.1 MB cell is the opponent's",
       turn(R"("you":"X","board":{"0-0":")" + std::string(1'100'000, 'O') + R"("})"),
       move("1-1", 0)},
  };
  for (const Row& row : rows) check(row);
}

// A question whose head, from the request line to the blank line, is `size` bytes long.
std::string headOf(std::size_t size) {
  const std::string start = "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 17\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n{\"action\":\"init\"}";
}

TEST_F(Blackbox, Framing) {
  const std::string init = post(R"({"action":"init"})");
  const std::string bigHead =
      "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n";
  const std::vector<Row> rows = {
      {"pipelined, answered in order", init + post("{}") + init,
       botAnswer(kName) + botAnswer("Error ") + botAnswer(kName)},
      {"HEAD: fields, no body",
       "HEAD / HTTP/1.1\r\nHost: test\r\nContent-Length: 17\r\n\r\n{\"action\":\"init\"}",
       botAnswer(kName).substr(0, botAnswer(kName).size() - kName.size())},
      {"HTTP/1.0 closes after the answer",
       "POST / HTTP/1.0\r\nContent-Length: 17\r\n\r\n{\"action\":\"init\"}",
       "HTTP/1.0" + botAnswer(kName).substr(8), true},
      {"HTTP/1.0 keep-alive",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: "
       "17\r\n\r\n{\"action\":\"init\"}",
       withConnection("HTTP/1.0" + botAnswer(kName).substr(8), "keep-alive")},
      {"HTTP/1.0 keep-alive, close: close wins",
       "POST / HTTP/1.0\r\nConnection: keep-alive, close\r\nContent-Length: "
       "17\r\n\r\n{\"action\":\"init\"}",
       withConnection("HTTP/1.0" + botAnswer(kName).substr(8), "close"), true},
      {"Connection: close",
       "POST / HTTP/1.1\r\nHost: test\r\nConnection: close\r\nContent-Length: 17\r\n\r\n"
       "{\"action\":\"init\"}",
       withConnection(botAnswer(kName), "close"), true},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", serverAnswer(400, "Bad Request"), true},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       serverAnswer(400, "Bad Request"), true},
      {"malformed request line", "NOT HTTP\r\n\r\n", serverAnswer(400, "Bad Request"), true},
      {"malformed escape", "GET /%zz HTTP/1.1\r\nHost: test\r\n\r\n",
       serverAnswer(400, "Bad Request"), true},
      {"head over the limit", bigHead, serverAnswer(431, "Request Header Fields Too Large"), true},
      {"a head of 1 MiB", headOf(1 << 20), botAnswer(kName)},
      {"a head a byte longer", headOf((1 << 20) + 1),
       serverAnswer(431, "Request Header Fields Too Large"), true},
      {"bare line feeds", "GET / HTTP/1.1\nHost: test\n\n", serverAnswer(400, "Bad Request"), true},
      {"HTTP/1.2 is read as 1.1",
       "POST / HTTP/1.2\r\nHost: test\r\nContent-Length: 17\r\n\r\n{\"action\":\"init\"}",
       botAnswer(kName)},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: test\r\n\r\n",
       serverAnswer(505, "HTTP Version Not Supported"), true},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: test\r\n\r\n",
       serverAnswer(505, "HTTP Version Not Supported"), true},
  };
  for (const Row& row : rows) check(row);
}

// The head's limit at its exact edge, however the head's reads end: a head of 1 MiB is served
// and one a byte longer refused, in one piece or in pieces that end at the edge or beside it.
// Each piece but the last is waited on (for the refusal, or for silence), so that it is read on
// its own whichever way the transport cuts its reads.
TEST_F(Blackbox, HeadLimitAtItsEdge) {
  constexpr std::size_t kLimit = 1 << 20;
  const std::string tooLarge = serverAnswer(431, "Request Header Fields Too Large");
  const struct {
    const char* name;
    std::size_t head;  // the head's bytes
    std::vector<std::size_t> cuts;
    bool served;
  } cases[] = {
      {"1 MiB, whole", kLimit, {}, true},
      {"1 MiB, then its blank line", kLimit, {kLimit - 4}, true},
      {"1 MiB, then its last byte", kLimit, {kLimit - 1}, true},
      {"1 MiB, then the body", kLimit, {kLimit}, true},
      {"1 MiB, in 4 KiB pieces and its last byte", kLimit, {4096, 8192, kLimit - 1}, true},
      {"a byte longer, whole", kLimit + 1, {}, false},
      {"a byte longer, refused at the edge", kLimit + 1, {kLimit}, false},
      {"a byte longer, then its last 2 bytes", kLimit + 1, {kLimit - 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string question = headOf(c.head);
    Client client(service_->port());
    ASSERT_TRUE(client.connected());
    std::size_t at = 0;
    bool closed = false;
    for (const std::size_t cut : c.cuts) {
      client.send(std::string_view(question).substr(at, cut - at));
      at = cut;
      if (!c.served && cut >= kLimit) break;  // refused already: the rest is not read
      EXPECT_TRUE(client.silent()) << "answered before the head's end, after " << cut;
    }
    if (at < question.size() && (c.served || at < kLimit)) {
      client.send(std::string_view(question).substr(at));
    }
    if (c.served) {
      EXPECT_EQ(maskDate(client.readAtLeast(botAnswer(kName).size())), botAnswer(kName));
      EXPECT_TRUE(client.silent());
    } else {
      EXPECT_EQ(maskDate(client.readToEnd(closed)), tooLarge);
      EXPECT_TRUE(closed);
    }
  }
}

// Where a request ends is read one way only: framing that a front could read otherwise is
// refused, and the connection closed before anything after it is read.
TEST_F(Blackbox, TransferCodings) {
  const std::string init = post(R"({"action":"init"})");
  auto coded = [&init](std::string_view fields, std::string_view version = "1.1") {
    return "POST / HTTP/" + std::string(version) + "\r\nHost: test\r\n" + std::string(fields) +
           "\r\n5\r\n{\"act\r\nc\r\nion\":\"init\"}\r\n0\r\n\r\n" + init;
  };
  const std::string notImplemented = serverAnswer(501, "Not Implemented");
  const std::vector<Row> rows = {
      {"chunked on HTTP/1.0", coded("Transfer-Encoding: chunked\r\n", "1.0"),
       serverAnswer(400, "Bad Request", "1.0"), true},
      {"gzip alone", coded("Transfer-Encoding: gzip\r\n"), notImplemented, true},
      {"gzip, chunked", coded("Transfer-Encoding: gzip, chunked\r\n"), notImplemented, true},
      {"identity, chunked", coded("Transfer-Encoding: identity, chunked\r\n"), notImplemented,
       true},
      {"chunked, gzip", coded("Transfer-Encoding: chunked, gzip\r\n"), notImplemented, true},
      {"gzip, then chunked in a field of its own",
       coded("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), notImplemented, true},
      {"a coding with a parameter", coded("Transfer-Encoding: chunked;q=1\r\n"), notImplemented,
       true},
      {"chunked twice", coded("Transfer-Encoding: chunked, chunked\r\n"),
       serverAnswer(400, "Bad Request"), true},
      {"an empty list", coded("Transfer-Encoding: ,\r\n"), serverAnswer(400, "Bad Request"), true},
      {"chunked, then a length", coded("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       serverAnswer(400, "Bad Request"), true},
  };
  for (const Row& row : rows) check(row);
}

// A chunked body that cannot be read is, for the handler reading it, a body that does not
// decode: no answer, and the failure logged.
TEST_F(Blackbox, MalformedChunkedBody) {
  const std::string panic =
      std::string(kPanic) + "malformed chunked body: [^\n]+\n    in bot::parseQuery.*\n";
  auto chunked = [](std::string_view chunks) {
    return "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(chunks) + post(R"({"action":"init"})");
  };
  const std::vector<Row> rows = {
      {"size in hex notation", chunked("0x11\r\n{\"action\":\"init\"}\r\n0\r\n\r\n"), "", true,
       panic.c_str()},
      {"negative size", chunked("-11\r\n{\"action\":\"init\"}\r\n0\r\n\r\n"), "", true,
       panic.c_str()},
      {"size with a sign", chunked("+11\r\n{\"action\":\"init\"}\r\n0\r\n\r\n"), "", true,
       panic.c_str()},
      {"size that overflows", chunked("10000000000000011\r\n{\"action\":\"init\"}\r\n"), "", true,
       panic.c_str()},
      {"bad size after the first chunk", chunked("5\r\n{\"act\r\nzz\r\nion\":\"init\"}\r\n"), "",
       true, panic.c_str()},
      {"answered before the fault", chunked("11\r\n{\"action\":\"init\"}\r\nzz\r\n"),
       withConnection(botAnswer(kName), "close"), true},
  };
  for (const Row& row : rows) check(row);
}

TEST_F(Blackbox, HostValues) {
  auto withHost = [](std::string_view host) {
    return "POST / HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nContent-Length: 17\r\n\r\n{\"action\":\"init\"}";
  };
  const std::string bad = serverAnswer(400, "Bad Request");
  const std::vector<Row> rows = {
      {"a name and port", withHost("a.example:8080"), botAnswer(kName)},
      {"an IPv6 literal", withHost("[::1]:5000"), botAnswer(kName)},
      {"empty", withHost(""), botAnswer(kName)},
      {"a blank inside", withHost("a b"), bad, true},
      {"a slash", withHost("a/b"), bad, true},
      {"user information", withHost("u@a"), bad, true},
      {"bytes outside ASCII", withHost("\xc3\xa9.example"), bad, true},
      {"a port that is not a number", withHost("a:b"), bad, true},
  };
  for (const Row& row : rows) check(row);
}

// A peer that resets the connection while its question's body is read fails the handler's
// read, which is logged like any other failed question.
TEST_F(Blackbox, ResetWhileTheBodyIsRead) {
  const std::string head = "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n";
  const std::string chunkedHead =
      "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"before any body byte", head},
      {"inside a value", head + R"({"action":"in)"},
      {"inside a chunked body", chunkedHead + "20\r\n{\"action\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logBefore = service_->log().size();
    Client client(service_->port());
    client.send(c.sent);
    EXPECT_TRUE(client.silent());
    client.reset();
    std::string logged;
    for (int i = 0; i < 100 && logged.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      logged = service_->log().substr(logBefore);
    }
    EXPECT_TRUE(std::regex_match(logged, std::regex(std::string(kStamp) + kPanic +
                                                    "read: [^\n]+\n    in bot::parseQuery.*\n")))
        << "log: " << logged;
  }
}

TEST_F(Blackbox, Paths) {
  auto get = [](std::string_view target, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
  };
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 18\r\nDate: *\r\n\r\n404 page not found";
  const std::vector<Row> rows = {
      {"dot-dot", get("/x/../arena"), redirect("/arena")},
      {"doubled slash", get("//arena"), redirect("/arena")},
      {"dot segment, query kept", get("/./a/?q=1&r"), redirect("/a/?q=1&r")},
      {"escaped dots", get("/%2e%2e/arena"), redirect("/arena")},
      {"POST: no body", post(R"({"action":"init"})", "/a//b"), redirect("/a/b", false)},
      {"absolute form with no path", get("http://test"), redirect("/")},
      {"page", get("/arena"), page(kPage)},
      {"page with a query", get("/arena?x=1"), page(kPage)},
      {"page by an escaped name", get("/%61rena"), page(kPage)},
      {"page by absolute form", get("http://test/arena"), page(kPage)},
      {"page for any method", post("", "/arena"), page(kPage)},
      {"trailing slash is not the page", post(R"({"action":"init"})", "/arena/"), botAnswer(kName)},
      {"below the page is not the page", post(R"({"action":"init"})", "/arena/x"),
       botAnswer(kName)},
      {"CONNECT to an authority", get("test:443", "CONNECT"), notFound},
      {"an escaped NUL is a path like any other", post(R"({"action":"init"})", "/a%00b"),
       botAnswer(kName)},
      {"the NUL path", post(R"({"action":"init"})", "/%00"), botAnswer(kName)},
      {"OPTIONS * reaches the bot",
       "OPTIONS * HTTP/1.1\r\nHost: test\r\nContent-Length: 17\r\n\r\n{\"action\":\"init\"}",
       botAnswer(kName)},
      {"the asterisk for another method", get("*"), serverAnswer(400, "Bad Request"), true},
      {"Location escapes what a URI cannot hold", get("/a//\xc3\xbc\"x\"?q=\xc3\xbc{1}%zz&%41"),
       redirect("/a/%C3%BC%22x%22?q=%C3%BC%7B1%7D%25zz&%41")},
      {"CONNECT is not redirected",
       post(R"({"action":"init"})", "/a/../b").replace(0, 4, "CONNECT"), botAnswer(kName)},
  };
  for (const Row& row : rows) check(row);
}

// A body the handler does not need is read and dropped up to 256 KiB past the 4 KiB piece of
// the body in which its question ended; a longer one closes the connection after the answer,
// which says so. Where the edge lies depends on the body alone: sent whole or cut into pieces,
// a request gets the same.
TEST_F(Blackbox, UnreadBody) {
  const std::string init = R"({"action":"init"})";
  const std::string closing = withConnection(botAnswer(kName), "close");
  struct Case {
    const char* what;
    std::size_t bodyLength;
    bool kept;
  };
  const Case cases[] = {
      {"200 KiB after the question", 200 * 1024, true},
      {"256 KiB after its piece", 4096 + 256 * 1024, true},
      {"a byte more", 4096 + 256 * 1024 + 1, false},
      {"about 300 KiB", 300 * 1024, false},
  };
  for (const Case& row : cases) {
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(row.what) + (cut ? ", in pieces" : ", whole"));
      const std::string bytes =
          post(init + std::string(row.bodyLength - init.size(), ' ')) + post(init);
      Client c(service_->port());
      if (cut == 0) {
        c.send(bytes);
      } else {
        for (std::size_t at = 0; at < bytes.size(); at += cut) {
          c.send(std::string_view(bytes).substr(at, cut));
          if (at < 64 * 1024) std::this_thread::sleep_for(1ms);
        }
      }
      if (row.kept) {
        EXPECT_EQ(maskDate(c.readAtLeast(2 * botAnswer(kName).size())),
                  botAnswer(kName) + botAnswer(kName));
        EXPECT_TRUE(c.silent());
      } else {
        bool closed = false;
        EXPECT_EQ(maskDate(c.readToEnd(closed)), closing);
        EXPECT_TRUE(closed);
      }
    }
  }
  {  // The rest of a long body need never come.
    Client c(service_->port());
    const std::string request = post(init + std::string(300 * 1024, ' '));
    c.send(request.substr(0, request.size() - 300 * 1024));
    bool closed = false;
    EXPECT_EQ(maskDate(c.readToEnd(closed)), closing);
    EXPECT_TRUE(closed);
  }
}

// However the bytes are cut, the answer is the same: here a request arrives a byte at a time,
// so that its request line is read long before the rest of its head.
TEST_F(Blackbox, RequestInPieces) {
  const std::string request =
      "GET /x/../arena?q HTTP/1.1\r\nHost: test\r\n\r\n" + post(R"({"action":"init"})");
  Client c(service_->port());
  for (char byte : request) {
    c.send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(maskDate(c.readAtLeast(redirect("/arena?q").size() + botAnswer(kName).size())),
            redirect("/arena?q") + botAnswer(kName));
}

// A peer that sends requests without reading the answers gets no more than a bounded amount
// of them queued: the server stops reading until the peer reads.
TEST_F(Blackbox, PipelinedFloodWaitsForTheReader) {
  dir_->write("arena.html", std::string(64 * 1024, 'a'));
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += "GET /arena HTTP/1.1\r\nHost: test\r\n\r\n";
  const auto memory = [] {
    std::ifstream status("/proc/" + std::to_string(service_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  const long before = memory();
  {
    // Each answer as sent is its masked form with the 29-byte date in place of "*".
    const std::size_t each =
        page(std::string(64 * 1024, 'a'), "text/plain; charset=utf-8").size() + 28;
    constexpr int kPeers = 4;
    std::vector<std::unique_ptr<Client>> peers;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<Client>(service_->port()));
      peers.back()->send(flood);
    }
    std::this_thread::sleep_for(300ms);
    // Queued without a bound, each peer's 2000 answers would hold 125 MiB; a session queues
    // at most kMaxQueuedOutput (256 KiB) and one answer, in a buffer that grows by doubling
    // (docs/performance.md has what a peer holds); the bound leaves room for the allocator's
    // arenas of the workers the peers land on, which keep some of what was freed. (Not in a
    // sanitized build, whose shadow memory and allocator quarantine grow with what is freed: there
    // only the answers are checked.)
#ifndef TICTACTOE_SANITIZED
    EXPECT_LT(memory() - before, kPeers * 4096L) << "KiB held for peers that do not read";
#else
    (void)before;
#endif
    for (const auto& c : peers) {
      const std::string answers = c->readAtLeast(2000 * each, 20s);
      EXPECT_EQ(answers.size(), 2000 * each);
    }
  }
  dir_->write("arena.html", kPage);
}

TEST_F(Blackbox, ExpectContinue) {
  Client c(service_->port());
  c.send("POST / HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n");
  EXPECT_EQ(c.readAtLeast(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(R"({"action":"init"})");
  EXPECT_EQ(maskDate(c.readAtLeast(botAnswer(kName).size())), botAnswer(kName));
}

TEST_F(Blackbox, BodyCutShortByTheClient) {
  const std::size_t logBefore = service_->log().size();
  Client c(service_->port());
  c.send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 40\r\n\r\n{\"action\":\"init\"");
  c.shutdownSend();
  bool closed = false;
  EXPECT_EQ(c.readToEnd(closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(std::regex_match(service_->log().substr(logBefore),
                               std::regex(std::string(kStamp) + kPanic + "unexpected EOF\n.*\n")));
}

TEST_F(Blackbox, FailedRequestDisturbsNoOtherConnection) {
  Client waiting(service_->port());
  waiting.send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 17\r\n\r\n{\"action\"");
  {
    Client failing(service_->port());
    failing.send(post("{]"));
    bool closed = false;
    failing.readToEnd(closed);
    EXPECT_TRUE(closed);
  }
  waiting.send(":\"init\"}");
  EXPECT_EQ(maskDate(waiting.readAtLeast(botAnswer(kName).size())), botAnswer(kName));
  Client next(service_->port());
  next.send(post(R"({"action":"init"})"));
  EXPECT_EQ(maskDate(next.readAtLeast(botAnswer(kName).size())), botAnswer(kName));
  EXPECT_TRUE(service_->running());
}

// The page file is read on every request, from the working directory.
TEST(Arena, ReadOnEveryRequest) {
  TempDir dir;
  Service service(dir.path());
  // Reads as many bytes as the expected answer has, then checks that nothing follows.
  auto fetch = [&service](const std::string& expected, std::string_view target = "/arena") {
    Client c(service.port());
    c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n");
    std::string got = maskDate(c.readAtLeast(expected.size()));
    if (!c.silent()) got += " (and more)";
    return got;
  };
  EXPECT_EQ(fetch(kPageMissing), kPageMissing) << "absent";
  dir.write("arena.html", "");
  EXPECT_EQ(fetch(page("")), page("")) << "empty";
  dir.write("arena.html", kPage);
  EXPECT_EQ(fetch(page(kPage), "/arena?x=1"), page(kPage)) << "present";
  dir.write("arena.html", "plain words\n");
  const std::string plain = page("plain words\n", "text/plain; charset=utf-8");
  EXPECT_EQ(fetch(plain), plain) << "replaced";
  const std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  dir.write("arena.html", binary);
  EXPECT_EQ(fetch(page(binary, "image/png")), page(binary, "image/png")) << "typed by its content";
  if (geteuid() != 0) {  // root reads whatever the permissions say
    chmod((dir.path() + "/arena.html").c_str(), 0);
    EXPECT_EQ(fetch(kPageMissing), kPageMissing) << "unreadable";
  }
  std::remove((dir.path() + "/arena.html").c_str());
  mkdir((dir.path() + "/arena.html").c_str(), 0755);
  EXPECT_EQ(fetch(kPageMissing), kPageMissing) << "a directory";
}

}  // namespace
