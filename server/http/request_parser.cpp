#include "server/http/request_parser.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstring>

#include "base/folded.h"
#include "server/http/path.h"
#include "server/http/session.h"
#include "server/limits.h"

namespace server {
namespace {

namespace http = boost::beast::http;
using namespace std::string_view_literals;
using boost::beast::iequals;

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Whether a Transfer-Encoding value is a plain list of codings: tokens, commas and blanks. A
// coding with parameters ("gzip;q=1") is none the server implements.
bool isPlainList(std::string_view value) {
  for (char c : value) {
    const bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar && c != ',' && c != ' ' && c != '\t') return false;
  }
  return true;
}

// The start of the version in a request line: after the method's and the target's blanks.
std::size_t versionAt(std::string_view input) {
  const std::size_t method = input.find(' ');
  if (method == std::string_view::npos) return method;
  const std::size_t target = input.find(' ', method + 1);
  return target == std::string_view::npos ? target : target + 1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/d.d" at `at`, or an empty view.
std::string_view versionText(std::string_view input, std::size_t at) {
  if (at == std::string_view::npos || input.size() - at < 8) return {};
  const std::string_view v = input.substr(at, 8);
  if (v.substr(0, 5) != "HTTP/" || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7])) return {};
  return v;
}

// The longest head read without Beast; a longer one is rare enough to leave to it.
constexpr std::size_t kCommonHeadBytes = std::size_t{8} << 10;

thread_local bool readsCommonHeads = true;

// The bytes of a field name in the common form, and of its value.
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  }
  return t;
}();
constexpr std::array<bool, 256> kValueBytes = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = (c >= ' ' && c <= '~') || c == '\t';
  return t;
}();
bool isNameByte(char c) { return kNameBytes[static_cast<unsigned char>(c)]; }
bool isValueByte(char c) { return kValueBytes[static_cast<unsigned char>(c)]; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether `name`, made of letters, digits and '-', is `lower` but for case.
template <std::size_t N>
bool isNamed(std::string_view name, const char (&lower)[N]) {
  return name.size() == N - 1 && base::equalsFolded<N - 1>(name.data(), lower);
}

// A head of the common form (see request_parser.h), as readCommonHead found it.
struct CommonHead {
  std::string_view method, target;
  int version = 11;
  bool hasHost = false;
  std::string_view host;
  bool hasLength = false;
  std::uint64_t length = 0;  // 0 without Content-Length
};

// The size of the head of the common form at the start of `in`, or 0 when the head there is
// not whole or not of that form. The fields that a head of that form may hold and the parser
// acts on are Host and Content-Length; any other field is passed over, as Beast passes it over.
std::size_t readCommonHead(std::string_view in, CommonHead& head) {
  const char* p = in.data();
  const char* const end = p + std::min(in.size(), kCommonHeadBytes);
  // No class of bytes scanned below holds a line feed, so every scan that starts before the
  // last one stops at it at the latest: the scans need no other bound.
  const auto* lastFeed =
      static_cast<const char*>(memrchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (lastFeed == nullptr) return 0;
  const char* const method = p;
  while (*p >= 'A' && *p <= 'Z') ++p;
  if (p == method || *p != ' ') return 0;
  head.method = {method, static_cast<std::size_t>(p - method)};
  const char* const target = ++p;
  while (*p > ' ' && *p < 0x7f) ++p;
  if (p == target || *p != ' ') return 0;
  head.target = {target, static_cast<std::size_t>(p - target)};
  ++p;
  if (lastFeed - p < 9 || std::string_view(p, 7) != "HTTP/1."sv || (p[7] != '0' && p[7] != '1') ||
      p[8] != '\r' || p[9] != '\n') {
    return 0;
  }
  head.version = p[7] == '1' ? 11 : 10;
  p += 10;
  for (;;) {
    if (p >= lastFeed) return 0;  // no room for another line
    if (*p == '\r') {
      if (p[1] != '\n') return 0;
      return static_cast<std::size_t>(p + 2 - in.data());
    }
    const char* const nameStart = p;
    while (isNameByte(*p)) ++p;
    if (p == nameStart || *p != ':') return 0;
    const std::string_view name(nameStart, static_cast<std::size_t>(p - nameStart));
    ++p;
    while (isBlank(*p)) ++p;
    const char* const valueStart = p;
    while (isValueByte(*p)) ++p;
    // The line ends, and the next does not continue it (an obsolete folded line).
    if (p[0] != '\r' || p[1] != '\n' || end - p < 3 || isBlank(p[2])) return 0;
    const char* valueEnd = p;
    while (valueEnd > valueStart && isBlank(valueEnd[-1])) --valueEnd;
    const std::string_view value(valueStart, static_cast<std::size_t>(valueEnd - valueStart));
    p += 2;
    if (isNamed(name, "host")) {
      if (head.hasHost) return 0;
      head.hasHost = true;
      head.host = value;
    } else if (isNamed(name, "content-length")) {
      if (head.hasLength || value.empty() || value.size() > 18) return 0;
      for (const char c : value) {
        if (c < '0' || c > '9') return 0;
        head.length = head.length * 10 + static_cast<std::uint64_t>(c - '0');
      }
      head.hasLength = true;
    } else if (isNamed(name, "transfer-encoding") || isNamed(name, "connection") ||
               isNamed(name, "proxy-connection") || isNamed(name, "upgrade") ||
               isNamed(name, "expect")) {
      return 0;  // a field that changes how the message is framed or kept: Beast's to read
    }
  }
}

}  // namespace

void readCommonHeadsDirectly(bool on) { readsCommonHeads = on; }

RequestParser::RequestParser(Session& session) : session_(session) {
  header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  body_limit(boost::none);
  eager(true);
}

std::size_t RequestParser::feed(std::string_view input, boost::beast::error_code& ec) {
  ec = {};
  if (direct_) return bodyDirectly(input, ec);
  // Only a head that comes whole in the request's first bytes: Beast consumes a request line
  // as soon as it has come, before the rest of the head.
  if (readsCommonHeads && !got_some()) {
    if (const std::size_t read = readDirectly(input, ec); read != 0 || ec) return read;
  }
  if (!is_header_done() && headTooLong(input)) {
    ec = boost::beast::http::error::header_limit;
    return 0;
  }
  const std::size_t taken = put(boost::asio::buffer(input.data(), input.size()), ec);
  if (!is_header_done()) headTaken_ += taken;
  return taken;
}

// Whether the head, of which `input` is what has not been taken yet, is longer than
// kMaxHeadBytes in all. Beast's own limit counts only what it holds at a time, not the request
// line and the fields it has taken already. Searched only once the head can have reached the
// limit: at most once a request.
bool RequestParser::headTooLong(std::string_view input) const {
  const std::size_t room = kMaxHeadBytes - std::min(headTaken_, kMaxHeadBytes);
  if (input.size() < room) return false;
  if (headTaken_ > 0 && input.starts_with("\r\n")) return false;  // the blank line alone is left
  return input.substr(0, room).find("\r\n\r\n") == std::string_view::npos;
}

// Reads a head of the common form at the start of `input`, and what follows of its body; returns
// 0, having done nothing, when there is none.
std::size_t RequestParser::readDirectly(std::string_view input, boost::beast::error_code& ec) {
  CommonHead head;
  const std::size_t size = readCommonHead(input, head);
  if (size == 0) return 0;
  direct_ = true;
  method.assign(head.method);
  target.assign(head.target);
  version = head.version;
  if (head.hasHost) noteHost(head.host);
  directLength_ = directRemaining_ = head.length;
  // The events come in Beast's order: the head, then the body or, without one, the end.
  if (!session_.onHead()) {
    ec = boost::asio::error::operation_aborted;
    return size;
  }
  if (directRemaining_ == 0) {
    directDone_ = true;
    if (!session_.onFinish()) ec = boost::asio::error::operation_aborted;
    return size;
  }
  return size + bodyDirectly(input.substr(size), ec);
}

std::size_t RequestParser::bodyDirectly(std::string_view input, boost::beast::error_code& ec) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(directRemaining_, input.size()));
  if (n == 0) return 0;
  const bool more = session_.onBody(input.substr(0, n));
  directRemaining_ -= n;
  if (!more) {
    ec = boost::asio::error::operation_aborted;
  } else if (directRemaining_ == 0) {
    directDone_ = true;
    if (!session_.onFinish()) ec = boost::asio::error::operation_aborted;
  }
  return n;
}

void RequestParser::noteHost(std::string_view value) {
  ++hosts_;
  if (!isValidHost(value)) badHost_ = true;
}

bool RequestParser::done() const { return direct_ ? directDone_ : is_done(); }
bool RequestParser::chunked() const { return !direct_ && basic_parser::chunked(); }
std::uint64_t RequestParser::bodyLength() const {
  return direct_ ? directLength_ : content_length().value_or(0);
}
std::uint64_t RequestParser::bodyRemaining() const {
  return direct_ ? directRemaining_ : content_length_remaining().value_or(0);
}

int RequestParser::refusal() const {
  if (hosts_ > 1 || badHost_ || (version == 11 && hosts_ == 0)) return 400;
  if (!transferEncoding_) return 0;
  // An HTTP/1.0 peer cannot mean chunked framing: where such a request ends is unknown.
  if (version == 10) return 400;
  if (otherCodings_) return 501;
  return chunkedCodings_ == 1 ? 0 : 400;
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view methodText,
                                    boost::beast::string_view targetText, int httpVersion,
                                    boost::beast::error_code&) {
  method.assign(methodText.data(), methodText.size());
  target.assign(targetText.data(), targetText.size());
  version = httpVersion;
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  switch (name) {
    case http::field::host:
      noteHost(view(value));
      break;
    case http::field::transfer_encoding:
      transferEncoding_ = true;
      if (!isPlainList(view(value))) otherCodings_ = true;
      for (const auto coding : http::token_list(value)) {
        if (iequals(coding, "chunked"sv)) {
          ++chunkedCodings_;
        } else {
          otherCodings_ = true;
        }
      }
      break;
    case http::field::expect:
      expectContinue = iequals(value, "100-continue"sv);
      break;
    case http::field::connection:
      // The parser has checked the list. Its own keep_alive() is not used: for HTTP/1.0 it
      // keeps a connection that says both keep-alive and close, and the answer's Connection
      // field needs to know whether the peer said close.
      for (const auto option : http::token_list(value)) {
        if (iequals(option, "close"sv)) saidClose = true;
        if (iequals(option, "keep-alive"sv)) saidKeepAlive = true;
      }
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  if (!session_.onHead()) ec = boost::asio::error::operation_aborted;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body,
                                        boost::beast::error_code& ec) {
  if (!session_.onBody(view(body))) ec = boost::asio::error::operation_aborted;
  return body.size();
}

void RequestParser::on_finish_impl(boost::beast::error_code& ec) {
  if (!session_.onFinish()) ec = boost::asio::error::operation_aborted;
}

std::size_t higherMinorVersionAt(std::string_view input) {
  const std::size_t at = versionAt(input);
  const std::string_view v = versionText(input, at);
  return !v.empty() && v[5] == '1' && v[7] >= '2' ? at + 7 : std::string_view::npos;
}

bool namesOtherMajorVersion(std::string_view input) {
  const std::string_view v = versionText(input, versionAt(input));
  return !v.empty() && v[5] != '1';
}

}  // namespace server
