#include "server/http/request_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/session.h"

namespace server {
namespace {

// Answers with what the parser handed over: the method, the target, the version and the body.
class Echo final : public BodyReader {
 public:
  explicit Echo(const Request& r) {
    seen_.append(r.method).append(" ").append(r.target).append(r.version == 10 ? " 1.0" : " 1.1");
  }
  bool read(std::string_view bytes, Response&) override {
    seen_.append(" [").append(bytes).append("]");
    return false;
  }
  void end(Response& w, std::string_view readError) override {
    w.set("Content-Type", "text/plain");
    w.write(seen_);
    if (!readError.empty()) w.write(" cut off");
  }

 private:
  std::string seen_;
};

std::unique_ptr<BodyReader> echo(const Request& r, Response&) { return std::make_unique<Echo>(r); }

constexpr Route kRoutes[] = {{"/", echo}};

// What a session answers to `input`, given whole, then the peer's end; the Date masked. The
// input is copied into a block of its own size, so that under AddressSanitizer a read past its
// end is caught (a literal is followed by its NUL).
std::string answer(std::string_view input, HeadReading reading) {
  std::string out;
  {
    const std::vector<char> bytes(input.begin(), input.end());
    Session session(kRoutes, "127.0.0.1:1", reading);
    if (session.receive(std::string_view(bytes.data(), bytes.size()), out)) {
      session.receiveEof(out);
    }
  }
  for (std::size_t at = out.find("Date: "); at != std::string::npos; at = out.find("Date: ", at)) {
    out.replace(at + 6, 29, 29, 'D');
    at += 6;
  }
  return out;
}

// Heads of the common form, read by the parser itself, and heads beside it in each way that
// form excludes, which Beast reads: each must be answered as Beast alone answers it.
TEST(RequestParser, ReadsCommonHeadsAsBeastDoes) {
  const std::string_view cases[] = {
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
      "POST /x/y?q=1 HTTP/1.0\r\nHOST:\tb:80 \t\r\nx-empty:\r\ncontent-LENGTH:   0  \r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",  // the body cut off
      "POST / HTTP/1.1\r\nContent-Length: 007\r\nHost: a\r\n\r\n1234567",
      "PUT / HTTP/1.1\r\nHost:\r\n\r\n",       // an empty Host is allowed
      "POST / HTTP/1.1\r\n\r\n",               // no Host
      "POST / HTTP/1.0\r\n\r\n",               // none needed
      "POST / HTTP/1.1\r\nHost: a b\r\n\r\n",  // a malformed one
      "POST / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
      // Host values that are a plain name and port, and those beside them that are not
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 1\r\n\r\nx",
      "POST / HTTP/1.1\r\nHost: a-b.c_d~!$&'()*+,;=:\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a:8x\r\n\r\n", "POST / HTTP/1.1\r\nHost: a:1:2\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "POST / HTTP/1.1\r\nHost: a%41:1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a:1 \r\n\r\n", "POST / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nHost: b:1 \r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a:1\r\nHost: a:1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r",  // a head cut in its last field line
      // bytes that end at a line feed right after a value (read past by a scan once)
      "POST / HTTP/1.1\r\nHost: a\n", "POST / HTTP/1.1\r\nHost: a:1\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\n",
      "POST / HTTP/1.1\r\nHost: a\r\nX-Other: 1\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nxGET / HTTP/1.1\r\nHost: POST\n",
      // Content-Length values of digits alone, and those beside them
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 000000000000000003\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0000000000000000003\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3 \r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3x\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n 4\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2 \r\n\r\nxy",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 1\r\n\r\nx",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\nx",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\nx",
      "POST / HTTP/1.1\r\nHost: a\r\nX-Folded: 1\r\n 2\r\nContent-Length: 1\r\n\r\nx",
      "POST / HTTP/1.1\r\nHost: a\r\nX-High: \xc3\xbc\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nX-Control: \x01\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nX_Under: 1\r\n\r\n",  // a name of other token bytes
      "POST / HTTP/1.1\r\nHost: a\r\nX : 1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\nContent-Length: 1\r\n\r\nx",  // a bare line feed
      "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "POST / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nconnection:CLOSE \t\r\nContent-Length: 2\r\n\r\nab",
      "POST / HTTP/1.0\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\nPOST / HTTP/1.0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nConnection: close, keep-alive\r\n\r\n",
      "POST / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive, close\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nConnection: close\r\n\r\n",
      "POST / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nConnection:\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nConnection: ,close\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
      "POST / HTTP/1.1\r\nHost: a\r\nUpgrade: h2c\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nProxy-Connection: close\r\n\r\n",
      "POST / HTTP/1.2\r\nHost: a\r\n\r\n", "POST / HTTP/2.0\r\nHost: a\r\n\r\n",
      "post / HTTP/1.1\r\nHost: a\r\n\r\n", "POST /\xc3\xbc HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST  / HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\n",  // a head not yet whole
  };
  for (const std::string_view input : cases) {
    EXPECT_EQ(answer(input, HeadReading::kCommonDirectly), answer(input, HeadReading::kBeastOnly))
        << input;
  }
}

}  // namespace
}  // namespace server
