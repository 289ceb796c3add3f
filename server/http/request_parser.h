// The parser of one request: Beast's HTTP/1 parser, which gathers, as the fields go by, what
// the server acts on in the head, and reports the head, each piece of the body and the end to
// its RequestEvents (the session).
//
// Belongs to its events' owner, on that owner's thread.
#ifndef SERVER_HTTP_REQUEST_PARSER_H_
#define SERVER_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/held_input.h"

namespace server {

// What a RequestParser reports as it reads one request, in this order: the head (what it said
// is on the parser then), each piece of the body as it arrives, and the end of the request.
// Each returns false to stop the parse.
class RequestEvents {
 public:
  virtual bool onHead() = 0;
  virtual bool onBody(std::string_view bytes) = 0;
  virtual bool onFinish() = 0;

 protected:
  ~RequestEvents() = default;
};

// How a parser reads heads: those of the common form (below) by itself, as the service does, or
// every head through Beast. Both read every request alike, event for event; tests compare them.
enum class HeadReading : std::uint8_t { kCommonDirectly, kBeastOnly };

// Most heads come in one form: a method of capital letters, a target of printable ASCII,
// HTTP/1.1 or HTTP/1.0, field lines of plain names and values, at most one Host, one
// Content-Length of digits and one Connection that says close or keep-alive alone, none of the
// other fields the server acts on (Transfer-Encoding, Proxy-Connection, Upgrade, Expect:
// request_parser.cpp lists them all in one table), and the whole head in the first bytes the
// parser is given.
// The parser reads such a head, and the body that its Content-Length frames, by itself, in one
// pass; Beast reads every other head, and the body after it (its parser is made only then).
class RequestParser final {
 public:
  explicit RequestParser(RequestEvents& events, HeadReading reading = HeadReading::kCommonDirectly);

  // Reads what it can of `input`, reporting the head and the body to the events as they are
  // read, and returns how many bytes it took. `ec` is set as Beast's put() sets it:
  // http::error::need_more for a head not yet whole, operation_aborted when an event stopped
  // the parse, another error for input that is not HTTP/1.x.
  std::size_t feed(std::string_view input, boost::beast::error_code& ec);

  // The request has been read to its end.
  bool done() const { return direct_ ? directDone_ : beast_ && beast_->is_done(); }
  // The body is chunked.
  bool chunked() const { return beast_ && beast_->chunked(); }
  // The body's Content-Length (0 without one), and what of it is still to come.
  std::uint64_t bodyLength() const {
    return direct_ ? directLength_ : beast_ ? beast_->content_length().value_or(0) : 0;
  }
  std::uint64_t bodyRemaining() const {
    return direct_ ? directRemaining_ : beast_ ? beast_->content_length_remaining().value_or(0) : 0;
  }

  // What the head said, once it has been read. The request line is copied: Beast consumes it
  // before the rest of the head may have arrived. A copy longer than kSmallHeldBytes draws on
  // the budget of held bytes (held_input.h) while the parser lasts; without room, the head is
  // refused as too long (http::error::header_limit).
  std::string method;
  std::string target;
  int version = 11;  // 10 or 11; a higher HTTP/1.x is read as 1.1 (see higherMinorVersionAt)
  bool expectContinue = false;
  bool saidClose = false;      // Connection: close
  bool saidKeepAlive = false;  // Connection: keep-alive

  // The status that refuses the head before any handler sees it, or 0: 400 for a missing
  // (HTTP/1.1), repeated or malformed Host, and for Transfer-Encoding in an HTTP/1.0 request or
  // an empty list of codings; 501 for any coding but one chunked, which alone is implemented.
  int refusal() const;

 private:
  std::size_t readDirectly(std::string_view input, boost::beast::error_code& ec);
  std::size_t bodyDirectly(std::string_view input, boost::beast::error_code& ec);
  void noteHost(std::string_view value);
  bool headTooLong(std::string_view input) const;

  // Beast's parser, which tells its owner what it reads.
  class Beast final : public boost::beast::http::basic_parser<true> {
   public:
    explicit Beast(RequestParser& owner);

   private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code&) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {
    }
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view,
                       boost::beast::string_view value, boost::beast::error_code&) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(boost::optional<std::uint64_t> const&,
                           boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override {
      return on_body_impl(body, ec);
    }
    void on_finish_impl(boost::beast::error_code& ec) override;

    RequestParser& owner_;
  };

  RequestEvents& events_;
  bool readsCommonHeads_;
  int hosts_ = 0;
  bool badHost_ = false;
  bool transferEncoding_ = false;  // the field was given
  int chunkedCodings_ = 0;
  std::size_t headTaken_ = 0;  // bytes of the head Beast has taken so far
  bool otherCodings_ = false;
  // A head read by the parser itself, and its body.
  bool direct_ = false;
  bool directDone_ = false;
  std::uint64_t directLength_ = 0;
  std::uint64_t directRemaining_ = 0;
  std::optional<Beast> beast_;
  HeldBytes requestLine_;  // the budget's share of a long method and target (held_input.h)
};

// Where, in `input` that begins with a request line, the minor digit of a version HTTP/1.2 to
// HTTP/1.9 is, or npos. Such a request is read as HTTP/1.1, the highest version served.
std::size_t higherMinorVersionAt(std::string_view input);

// Whether `input` begins with a request line that names a well-formed version that is not
// HTTP/1.x ("HTTP/2.0", "HTTP/0.9"): answered 505 rather than 400. Looks only at the 8 bytes
// after the target, which the parser has always seen when it refuses a version, so the answer
// does not depend on how the bytes arrived.
bool namesOtherMajorVersion(std::string_view input);

}  // namespace server

#endif  // SERVER_HTTP_REQUEST_PARSER_H_
