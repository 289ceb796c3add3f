#include "server/http/request_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/folded.h"
#include "server/http/path.h"
#include "server/http/request_parser_internal.h"
#include "server/limits.h"

// RequestParser's own reading: a head of the common form in one pass, and the body its
// Content-Length frames; the handing of every other head to Beast (request_parser_beast.cpp);
// the head's limit and the refusals, whichever reading found them.

namespace server {
namespace {

using namespace std::string_view_literals;
using detail::FieldRole;
using detail::kStopped;
using detail::roleOf;

// The longest head read without Beast; a longer one is rare enough to leave to it.
constexpr std::size_t kCommonHeadBytes = std::size_t{8} << 10;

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

// A head of the common form (see request_parser.h), as readCommonHead found it.
struct CommonHead {
  std::string_view method, target;
  int version = 11;
  bool hasHost = false;
  bool hostChecked = false;  // the host is known to be valid
  std::string_view host;
  bool hasLength = false;
  std::uint64_t length = 0;  // 0 without Content-Length
  bool hasConnection = false;
  bool saidClose = false, saidKeepAlive = false;
};

// No class of bytes scanned below holds a line feed, so every scan that starts before the last
// line feed of the head's bytes stops at it at the latest: the scans need no other bound.

// The steps of readCommonHead. Each reads its part at `p` and returns where the rest starts,
// or null for a head not of the common form.

// The request line, into `head`.
const char* readRequestLine(const char* p, const char* lastFeed, CommonHead& head) {
  // The line of nearly every question, whole.
  if (lastFeed - p >= 16 && std::memcmp(p, "POST / HTTP/1.1\r\n", 17) == 0) {
    head.method = {p, 4};
    head.target = {p + 5, 1};
    return p + 17;
  }
  const char* const method = p;
  if (lastFeed - p >= 5 && std::memcmp(p, "POST ", 5) == 0) {  // the methods a game host sends
    p += 4;
  } else if (lastFeed - p >= 4 && std::memcmp(p, "GET ", 4) == 0) {
    p += 3;
  } else {
    while (*p >= 'A' && *p <= 'Z') ++p;
  }
  if (p == method || *p != ' ') return nullptr;
  head.method = {method, static_cast<std::size_t>(p - method)};
  const char* const target = ++p;
  while (*p > ' ' && *p < 0x7f) ++p;
  if (p == target || *p != ' ') return nullptr;
  head.target = {target, static_cast<std::size_t>(p - target)};
  ++p;
  if (lastFeed - p < 9 || std::string_view(p, 7) != "HTTP/1."sv || (p[7] != '0' && p[7] != '1') ||
      p[8] != '\r' || p[9] != '\n') {
    return nullptr;
  }
  head.version = p[7] == '1' ? 11 : 10;
  return p + 10;
}

// Notes a field of `role` with `value` in `head`; returns false when a head with that field is
// not of the common form. The fields such a head may hold and the parser acts on are Host,
// Content-Length, and Connection with the one option close or keep-alive, once each; any other
// field is passed over, as Beast passes it over.
bool noteCommonField(FieldRole role, std::string_view value, CommonHead& head) {
  switch (role) {
    case FieldRole::kNone:
      return true;
    case FieldRole::kHost:
      if (head.hasHost) return false;
      head.hasHost = true;
      head.host = value;
      return true;
    case FieldRole::kContentLength:
      if (head.hasLength || value.empty() || value.size() > 18) return false;
      for (const char c : value) {
        if (c < '0' || c > '9') return false;
        head.length = head.length * 10 + static_cast<std::uint64_t>(c - '0');
      }
      head.hasLength = true;
      return true;
    case FieldRole::kConnection:  // what a client that closes, or an HTTP/1.0 one, sends
      if (head.hasConnection) return false;
      head.hasConnection = true;
      head.saidClose = value.size() == 5 && base::equalsFolded<5>(value.data(), "close");
      head.saidKeepAlive = value.size() == 10 && base::equalsFolded<10>(value.data(), "keep-alive");
      return head.saidClose || head.saidKeepAlive;
    default:
      return false;  // a field that changes how the message is framed or kept: Beast's to read
  }
}

// Whether a field line's value ends at p: the line ends there, and the next does not continue
// it (an obsolete folded line). p may be the last line feed, the last byte of the input: each
// byte is read only once those before it are known not to end the scan.
bool valueEndsAt(const char* p, const char* end) {
  return p[0] == '\r' && p[1] == '\n' && end - p >= 3 && !isBlank(p[2]);
}

// A field line that starts before the last line feed, noted in `head`. The two fields nearly
// every request holds, written as clients write them ("Host: ", "Content-Length: "), are
// known by their first bytes, and so are their values where they are the plainest (a name and
// port, digits); any other line is scanned and looked up.
const char* readFieldLine(const char* p, const char* end, CommonHead& head) {
  FieldRole role;
  if (end - p >= 16 && std::memcmp(p, "Content-Length: ", 16) == 0) {
    const char* const digits = p + 16;
    const char* q = digits;
    std::uint64_t length = 0;
    for (; q - digits < 18 && *q >= '0' && *q <= '9'; ++q) {
      length = length * 10 + static_cast<std::uint64_t>(*q - '0');
    }
    if (q != digits && valueEndsAt(q, end)) {
      if (head.hasLength) return nullptr;
      head.hasLength = true;
      head.length = length;
      return q + 2;
    }
    p += 14;
    role = FieldRole::kContentLength;
  } else if (end - p >= 6 && std::memcmp(p, "Host: ", 6) == 0) {
    const char* const value = p + 6;
    const char* const e = plainHostEnd(value);
    if (valueEndsAt(e, end)) {
      if (head.hasHost) return nullptr;
      head.hasHost = head.hostChecked = true;
      head.host = {value, static_cast<std::size_t>(e - value)};
      return e + 2;
    }
    p += 4;
    role = FieldRole::kHost;
  } else {
    const char* const nameStart = p;
    while (isNameByte(*p)) ++p;
    if (p == nameStart || *p != ':') return nullptr;
    role = roleOf(std::string_view(nameStart, static_cast<std::size_t>(p - nameStart)));
  }
  ++p;
  while (isBlank(*p)) ++p;
  const char* const valueStart = p;
  while (isValueByte(*p)) ++p;
  if (!valueEndsAt(p, end)) return nullptr;
  const char* valueEnd = p;
  while (valueEnd > valueStart && isBlank(valueEnd[-1])) --valueEnd;
  const std::string_view value(valueStart, static_cast<std::size_t>(valueEnd - valueStart));
  return noteCommonField(role, value, head) ? p + 2 : nullptr;
}

// The size of the head of the common form at the start of `in`, or 0 when the head there is
// not whole or not of that form.
std::size_t readCommonHead(std::string_view in, CommonHead& head) {
  const char* p = in.data();
  const char* const end = p + std::min(in.size(), kCommonHeadBytes);
  const auto* lastFeed =
      static_cast<const char*>(memrchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (lastFeed == nullptr) return 0;
  p = readRequestLine(p, lastFeed, head);
  if (p == nullptr) return 0;
  for (;;) {
    if (p >= lastFeed) return 0;  // no room for another line
    if (*p == '\r') {
      if (p[1] != '\n') return 0;
      return static_cast<std::size_t>(p + 2 - in.data());
    }
    p = readFieldLine(p, end, head);
    if (p == nullptr) return 0;
  }
}

}  // namespace

RequestParser::RequestParser(RequestEvents& events, HeadReading reading)
    : events_(events), readsCommonHeads_(reading == HeadReading::kCommonDirectly) {}

std::size_t RequestParser::feed(std::string_view input, boost::beast::error_code& ec) {
  ec = {};
  if (direct_) return bodyDirectly(input, ec);
  // Only a head that comes whole in the request's first bytes: Beast consumes a request line
  // as soon as it has come, before the rest of the head.
  if (readsCommonHeads_ && !(beast_ && beast_->got_some())) {
    if (const std::size_t read = readDirectly(input, ec); read != 0 || ec) return read;
  }
  if (!beast_) beast_.emplace(*this);
  if (!beast_->is_header_done() && headTooLong(input)) {
    ec = boost::beast::http::error::header_limit;
    return 0;
  }
  const std::size_t taken =
      beast_->put(boost::beast::net::const_buffer(input.data(), input.size()), ec);
  if (!beast_->is_header_done()) headTaken_ += taken;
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
  saidClose = head.saidClose;
  saidKeepAlive = head.saidKeepAlive;
  if (head.hostChecked) {
    ++hosts_;
  } else if (head.hasHost) {
    noteHost(head.host);
  }
  directLength_ = directRemaining_ = head.length;
  // The events come in Beast's order: the head, then the body or, without one, the end.
  if (!events_.onHead()) {
    ec = kStopped;
    return size;
  }
  if (directRemaining_ == 0) {
    directDone_ = true;
    if (!events_.onFinish()) ec = kStopped;
    return size;
  }
  return size + bodyDirectly(input.substr(size), ec);
}

std::size_t RequestParser::bodyDirectly(std::string_view input, boost::beast::error_code& ec) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(directRemaining_, input.size()));
  if (n == 0) return 0;
  const bool more = events_.onBody(input.substr(0, n));
  directRemaining_ -= n;
  if (!more) {
    ec = kStopped;
  } else if (directRemaining_ == 0) {
    directDone_ = true;
    if (!events_.onFinish()) ec = kStopped;
  }
  return n;
}

void RequestParser::noteHost(std::string_view value) {
  ++hosts_;
  if (!isValidHost(value)) badHost_ = true;
}

int RequestParser::refusal() const {
  if (hosts_ > 1 || badHost_ || (version == 11 && hosts_ == 0)) return 400;
  if (!transferEncoding_) return 0;
  // An HTTP/1.0 peer cannot mean chunked framing: where such a request ends is unknown.
  if (version == 10) return 400;
  if (otherCodings_) return 501;
  return chunkedCodings_ == 1 ? 0 : 400;
}

}  // namespace server
