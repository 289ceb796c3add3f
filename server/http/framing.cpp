#include "server/http/framing.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>

#include "base/clock.h"
#include "server/http/sniff.h"

namespace server {
namespace {

using namespace std::string_view_literals;

// The decimal digits of n, written into `digits`.
std::string_view formatNumber(std::uint64_t n, char (&digits)[24]) {
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  return {digits, static_cast<std::size_t>(result.ptr - digits)};
}

// The status line, written into `line` unless it is a common one.
std::string_view statusLine(int minor, int status, char (&line)[96]) {
  if (status == 200) return minor == 0 ? "HTTP/1.0 200 OK\r\n"sv : "HTTP/1.1 200 OK\r\n"sv;
  char digits[24];
  const std::string_view number = formatNumber(static_cast<std::uint64_t>(status), digits);
  const std::string_view reason = reasonPhrase(status).substr(0, sizeof line - 32);
  char* p = std::copy_n(minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ", 9, line);
  p = std::copy(number.begin(), number.end(), p);
  *p++ = ' ';
  p = std::copy(reason.begin(), reason.end(), p);
  *p++ = '\r';
  *p++ = '\n';
  return {line, static_cast<std::size_t>(p - line)};
}

// Copies a piece to p and returns its end. Most pieces of an answer are a few dozen bytes or
// fewer: those are copied with two fixed-size moves that may overlap, without a call.
[[gnu::always_inline]] inline char* copyPiece(char* p, std::string_view piece) {
  const char* const s = piece.data();
  const std::size_t n = piece.size();
  if (n > 32) {
    std::memcpy(p, s, n);
  } else if (n >= 16) {
    std::memcpy(p, s, 16);
    std::memcpy(p + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(p, s, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = s[i];  // a piece may be empty, with no data
  }
  return p + n;
}

// Appends the pieces, making room for them all at once.
template <typename... Pieces>
void appendPieces(std::string& out, const Pieces&... pieces) {
  const std::size_t size = (std::string_view(pieces).size() + ...);
  const std::size_t at = out.size();
  out.resize(at + size);  // grows the room at least twofold when it must grow
  char* p = out.data() + at;
  ((p = copyPiece(p, pieces)), ...);
}

void formatHttpDate(std::time_t when, char (&text)[29]) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&when, &tm);
  char* p = text;
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  p = std::copy_n(kDays + 3 * tm.tm_wday, 3, p);
  *p++ = ',';
  *p++ = ' ';
  two(tm.tm_mday);
  *p++ = ' ';
  p = std::copy_n(kMonths + 3 * tm.tm_mon, 3, p);
  *p++ = ' ';
  const int year = tm.tm_year + 1900;
  two(year / 100 % 100);
  two(year % 100);
  *p++ = ' ';
  two(tm.tm_hour);
  *p++ = ':';
  two(tm.tm_min);
  *p++ = ':';
  two(tm.tm_sec);
  std::copy_n(" GMT", 4, p);
}

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string formatHttpDate(std::time_t when) {
  char text[29];
  formatHttpDate(when, text);
  return std::string(text, sizeof text);
}

namespace {

// The wall clock answerEnd reads (see setDateClock).
std::time_t (*dateWallNow)() = &base::RealClock::wallNow;

// What comes before the Date field's value, after Content-Length's.
constexpr std::string_view kDate = "\r\nDate: ";

// What follows Content-Length's value: the end of its line, Date and Connection (as
// `connection` says), the fields every answer ends with in this order, and the blank line. Made
// at most once a second per thread; the view stays valid on its thread until the next call.
std::string_view answerEnd(ConnectionField connection) {
  static constexpr std::string_view kEnds[] = {"\r\n\r\n", "\r\nConnection: close\r\n\r\n",
                                               "\r\nConnection: keep-alive\r\n\r\n"};
  static_assert(static_cast<int>(ConnectionField::kNone) == 0 &&
                static_cast<int>(ConnectionField::kClose) == 1 &&
                static_cast<int>(ConnectionField::kKeepAlive) == 2);
  static constexpr std::size_t kEndAt = kDate.size() + 29;
  struct Cache {
    std::time_t second = -1;
    char text[3][kEndAt + kEnds[2].size()];
  };
  thread_local Cache cache;
  const std::time_t now = dateWallNow();
  if (now != cache.second) {
    char date[29];
    formatHttpDate(now, date);
    for (std::size_t i = 0; i < 3; ++i) {
      char* p = std::copy(kDate.begin(), kDate.end(), cache.text[i]);
      p = std::copy_n(date, sizeof date, p);
      std::copy(kEnds[i].begin(), kEnds[i].end(), p);
    }
    cache.second = now;
  }
  const auto i = static_cast<std::size_t>(connection);
  return {cache.text[i], kEndAt + kEnds[i].size()};
}

}  // namespace

void setDateWallClock(std::time_t (*wallNow)()) { dateWallNow = wallNow; }

std::string_view httpDate() { return answerEnd(ConnectionField::kNone).substr(kDate.size(), 29); }

std::string_view reasonPhrase(int status) {
  namespace http = boost::beast::http;
  if (status < 100 || status > 999) return {};
  const std::string_view reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return reason == "<unknown-status>" ? std::string_view{} : reason;
}

void appendAnswer(std::string& out, int minor, const Response& w, bool headOnly,
                  ConnectionField connection) {
  const std::string_view body = w.body();
  const bool sniffed = !body.empty() && !w.typed();
  const std::string_view type = sniffed ? sniffContentType(body) : std::string_view{};
  char line[96], length[24];
  if (!sniffed && w.fields().empty()) {  // fixed fields alone, as most answers have
    appendPieces(out, statusLine(minor, w.status(), line), w.fixedFields(), "Content-Length: "sv,
                 formatNumber(body.size(), length), answerEnd(connection), headOnly ? ""sv : body);
    return;
  }
  appendPieces(out, statusLine(minor, w.status(), line), w.fixedFields(), w.fields(),
               sniffed ? "Content-Type: "sv : ""sv, type, sniffed ? "\r\n"sv : ""sv,
               "Content-Length: "sv, formatNumber(body.size(), length), answerEnd(connection),
               headOnly ? ""sv : body);
}

void appendRefusal(std::string& out, int minor, int status) {
  const std::string_view reason = reasonPhrase(status);
  char line[96], length[24], code[24];
  appendPieces(out, statusLine(minor, status, line),
               "Content-Type: text/plain; charset=utf-8\r\n"sv, "Content-Length: "sv,
               formatNumber(4 + reason.size(), length), answerEnd(ConnectionField::kClose),
               formatNumber(static_cast<std::uint64_t>(status), code), " "sv, reason);
}

void writeRedirect(Response& w, std::string_view location, bool withBody) {
  w.set("Location", location);
  w.writeHeader(301);
  if (withBody) {
    w.set("Content-Type", "text/html; charset=utf-8");
    w.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace server
