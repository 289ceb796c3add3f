// The whole request path without sockets: request bytes, in the input's own pieces, through a
// server::Session with the service's routes. Every answer must be well-formed HTTP/1.x, and the
// answers must not depend on how the bytes were cut. The two readings of heads must report the
// same parser events, and get the same answers.
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bot/arena.h"
#include "bot/bot.h"
#include "fuzz/pieces.h"
#include "fuzz/responses.h"
#include "server/http/request_parser.h"
#include "server/http/session.h"

namespace {

constexpr server::Route kRoutes[] = {{"/arena", bot::arena}, {"/", bot::parseQuery}};

// What the session sends back to a peer that sends the pieces of `input` (or its payload whole),
// then `last`, and then closes.
std::string exchange(const fuzz::Pieces& input, bool whole, std::string_view last = {},
                     server::HeadReading reading = server::HeadReading::kCommonDirectly) {
  server::Session session(kRoutes, "127.0.0.1:1", reading);
  std::string out;
  bool open = true;
  // Each piece is handed over in a buffer of its own, freed once receive() returns, as the
  // connection loop reads every piece into the same buffer: a view of the input kept past
  // receive() is then a use after free.
  auto send = [&](std::string_view piece) {
    const std::vector<char> bytes(piece.begin(), piece.end());
    open = session.receive(std::string_view(bytes.data(), bytes.size()), out);
    return open;
  };
  if (whole) {
    send(input.payload());
  } else {
    input.forEach(send);
  }
  if (open && !last.empty()) send(last);
  if (open) session.receiveEof(out);
  return out;
}

// The answers in `out`, each checked to be well-formed.
std::vector<fuzz::HttpResponse> answers(const std::string& out, bool mayBeHead) {
  std::vector<fuzz::HttpResponse> responses;
  if (const std::string why = fuzz::splitResponses(out, mayBeHead, responses); !why.empty()) {
    std::printf("fuzz: %s in:\n%s\n", why.c_str(), out.c_str());
    fuzz::require(false, "every answer is well-formed HTTP/1.x");
  }
  return responses;
}

// An answer without what may depend on time and on how the bytes were cut: its Date, and its
// "Connection: close".
std::string comparable(const fuzz::HttpResponse& r) {
  std::string head = fuzz::maskDates(r.head);
  if (const std::size_t at = head.find("\r\nConnection: close\r\n"); at != std::string::npos) {
    head.erase(at, 19);
  }
  return head.append(r.body);
}

// The events a parser reports, written down one a line: each head with all the parser says of
// it, each piece of the body, each end of a request.
class Recorder final : public server::RequestEvents {
 public:
  const server::RequestParser* parser = nullptr;
  std::string events;

  bool onHead() override {
    const server::RequestParser& p = *parser;
    events.append("head ").append(p.method).append(" ").append(p.target);
    events.append(" version ").append(std::to_string(p.version));
    events.append(p.expectContinue ? " continue" : "").append(p.saidClose ? " close" : "");
    events.append(p.saidKeepAlive ? " keep-alive" : "").append(p.chunked() ? " chunked" : "");
    events.append(" length ").append(std::to_string(p.bodyLength()));
    events.append(" refusal ").append(std::to_string(p.refusal())).append("\n");
    return p.refusal() == 0;  // a session stops at a refused head
  }
  bool onBody(std::string_view bytes) override {
    events.append("body ").append(bytes).append("\n");
    return true;
  }
  bool onFinish() override {
    events.append("finish\n");
    return true;
  }
};

// The events of the requests in `input`, read one after another by parsers that read heads as
// `reading` says, up to the first that ends in an error or is not whole.
std::string parserEvents(std::string_view input, server::HeadReading reading) {
  Recorder recorder;
  while (!input.empty()) {
    server::RequestParser parser(recorder, reading);
    recorder.parser = &parser;
    for (;;) {
      boost::beast::error_code ec;
      const std::size_t taken = parser.feed(input, ec);
      input.remove_prefix(taken);
      if (ec == boost::beast::http::error::need_more) return recorder.events + "need more\n";
      if (ec) return recorder.events + "error " + ec.message() + "\n";
      if (parser.done()) break;
      if (input.empty() || taken == 0) return recorder.events + "not whole\n";
    }
  }
  return recorder.events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Pieces input(data, size);
  const bool mayBeHead = input.payload().find("HEAD") != std::string_view::npos;
  answers(exchange(input, false), mayBeHead);

  // The parser rejects a malformed head at once when it comes in one piece, but waits for its
  // blank line when it comes in several: both streams end with a blank line here. In pieces
  // the connection may also close sooner (a body not yet in hand is not waited for), but every
  // answer given must be the one the whole bytes get.
  const std::string cutOut = exchange(input, false, "\r\n\r\n");
  const std::string wholeOut = exchange(input, true, "\r\n\r\n");
  const std::vector<fuzz::HttpResponse> cut = answers(cutOut, mayBeHead);
  const std::vector<fuzz::HttpResponse> whole = answers(wholeOut, mayBeHead);
  bool same =
      cut.size() == whole.size() || (cut.size() < whole.size() && !cut.empty() && cut.back().close);
  for (std::size_t i = 0; same && i < cut.size(); ++i) {
    same = comparable(cut[i]) == comparable(whole[i]);
  }
  fuzz::require(same, "the answers do not depend on how the request bytes were cut");

  // Heads of the common form are read without Beast: left to Beast, every head must give the
  // same parser events, one for one, and get the same answers, byte for byte.
  const std::string bytes = std::string(input.payload()) + "\r\n\r\n";
  const std::string directEvents = parserEvents(bytes, server::HeadReading::kCommonDirectly);
  const std::string beastEvents = parserEvents(bytes, server::HeadReading::kBeastOnly);
  if (directEvents != beastEvents) {
    std::printf("fuzz: read directly:\n%s\nread by Beast:\n%s\n", directEvents.c_str(),
                beastEvents.c_str());
    fuzz::require(false, "a head read directly reports the events Beast's reading reports");
  }
  const std::string beastOut = exchange(input, true, "\r\n\r\n", server::HeadReading::kBeastOnly);
  if (fuzz::maskDates(beastOut) != fuzz::maskDates(wholeOut)) {
    std::printf("fuzz: read directly:\n%s\nread by Beast:\n%s\n", wholeOut.c_str(),
                beastOut.c_str());
    fuzz::require(false, "a head read directly is answered as Beast's reading is");
  }
  return 0;
}
