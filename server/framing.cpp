/*
 * Writes HTTP/1.x answers by appending to the caller's string. appendAnswer and appendRefusal take
 * the same path: appendStatusLine, their own fields, appendTail, which closes the head, and then
 * the body. The Date text is cached per thread, the one thing kept between calls. writeRedirect
 * only fills in a Response, which appendAnswer can then put on the wire.
 */
#include "server/framing.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "server/sniff.h"

namespace server {
namespace {

using namespace std::string_view_literals;

void appendNumber(std::string& out, std::uint64_t n) {
  // A 64-bit number has at most 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, result.ptr);
}

void appendStatusLine(std::string& out, int minor, int status) {
  if (status == 200) {  // nearly every answer
    out += minor == 0 ? "HTTP/1.0 200 OK\r\n"sv : "HTTP/1.1 200 OK\r\n"sv;
    return;
  }
  out += minor == 0 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  // A code without a reason adds nothing here, but the space before it stays, as the status line's
  // grammar asks.
  out += reasonPhrase(status);
  out += "\r\n"sv;
}

// Content-Length, Date and Connection: the fields every answer ends with, in this order.
void appendTail(std::string& out, std::size_t length, ConnectionField connection) {
  out += "Content-Length: "sv;
  appendNumber(out, length);
  out.append("\r\nDate: "sv).append(httpDate()).append("\r\n"sv);
  if (connection == ConnectionField::kClose) out += "Connection: close\r\n"sv;
  if (connection == ConnectionField::kKeepAlive) out += "Connection: keep-alive\r\n"sv;
  out += "\r\n"sv;
}

// Fills all 29 bytes and writes no terminating NUL, so callers pass the length along.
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
  // Names are three letters each: tm_wday 2 starts at offset 6, "Tue".
  p = std::copy_n(kDays + 3 * tm.tm_wday, 3, p);
  *p++ = ',';
  *p++ = ' ';
  two(tm.tm_mday);
  *p++ = ' ';
  p = std::copy_n(kMonths + 3 * tm.tm_mon, 3, p);
  *p++ = ' ';
  const int year = tm.tm_year + 1900;
  // 2026 is written as 20, then 26.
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

std::string_view httpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[29];
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  // Tests for a different second, not a later one, so a clock set back also remakes the text. The
  // buffer is rewritten in place, under views returned earlier on this thread.
  if (now != cache.second) {
    formatHttpDate(now, cache.text);
    cache.second = now;
  }
  return {cache.text, sizeof cache.text};
}

std::string_view reasonPhrase(int status) {
  namespace http = boost::beast::http;
  if (status < 100 || status > 999) return {};
  const std::string_view reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  // Beast's text for a code it does not know must not reach the wire.
  return reason == "<unknown-status>" ? std::string_view{} : reason;
}

void appendAnswer(std::string& out, int minor, const Response& w, bool headOnly,
                  ConnectionField connection) {
  appendStatusLine(out, minor, w.status());
  out += w.fields();
  const std::string& body = w.body();
  if (!body.empty() && !w.typed()) {
    out.append("Content-Type: "sv).append(sniffContentType(body)).append("\r\n"sv);
  }
  // Counts the full body even when `headOnly` leaves it out.
  appendTail(out, body.size(), connection);
  if (!headOnly) out += body;
}

void appendRefusal(std::string& out, int minor, int status) {
  appendStatusLine(out, minor, status);
  out += "Content-Type: text/plain; charset=utf-8\r\n"sv;
  const std::string_view reason = reasonPhrase(status);
  // The 4 is three digits and a space: "404 Not Found" is 4 + 9 = 13 bytes. It holds only for
  // three-digit codes.
  appendTail(out, 4 + reason.size(), ConnectionField::kClose);
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += reason;
}

void writeRedirect(Response& w, std::string_view location, bool withBody) {
  w.set("Location", location);
  w.writeHeader(301);
  if (withBody) {
    w.set("Content-Type", "text/html; charset=utf-8");
    // Only the copy in the link is escaped: /a?x=1&y=2 becomes /a?x=1&amp;y=2 here, while Location
    // is set from the text as given.
    w.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace server
