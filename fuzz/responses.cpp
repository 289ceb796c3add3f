/*
 * Cuts a byte string of HTTP/1.x responses into views, stopping at the first broken rule and
 * returning its description. splitResponses loops: readHead checks one head and reports its
 * Content-Length, then the loop takes that many bytes as the body and goes on with the rest.
 * maskDates stands apart, blanking Date values so that outputs made at different seconds compare
 * equal.
 */
#include "fuzz/responses.h"

#include <cstddef>

namespace fuzz {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isFieldValueChar(char c) {
  // As a signed char, bytes from 0x80 up would be negative and fail the 0x20 test; unsigned, they
  // pass.
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads one response head at the start of `rest`; "" or what is wrong.
std::string readHead(std::string_view rest, HttpResponse& r, std::size_t& contentLength) {
  const std::size_t end = rest.find("\r\n\r\n");
  if (end == std::string_view::npos) return "a head without its blank line";
  r.head = rest.substr(0, end + 4);
  std::string_view line = rest.substr(0, rest.find("\r\n"));
  // The size test comes before the indexing, so line[9] to line[12] exist. A first digit of 0 is
  // refused, which keeps the status at 100 or more.
  if (!(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 ")) || line.size() < 13 ||
      !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) || line[12] != ' ' ||
      line[9] == '0') {
    return "a malformed status line: " + std::string(line);
  }
  r.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  for (char c : line.substr(13)) {
    if (!isFieldValueChar(c)) return "a control byte in the reason phrase";
  }
  // Counted rather than flagged, so that a repeated field is caught too.
  int lengths = 0, dates = 0;
  // Keeps the last field's CRLF but not the blank line's, so each find of a line end below
  // succeeds. A head without fields gives an empty view.
  std::string_view fields = r.head.substr(line.size() + 2, end + 2 - (line.size() + 2));
  while (!fields.empty()) {
    const std::size_t eol = fields.find("\r\n");
    const std::string_view field = fields.substr(0, eol);
    fields.remove_prefix(eol + 2);
    const std::size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return "a field without a name";
    const std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    for (char c : name) {
      if (!isTokenChar(c)) return "a field name that is not a token: " + std::string(name);
    }
    for (char c : value) {
      if (!isFieldValueChar(c)) return "a control byte in the value of " + std::string(name);
    }
    while (value.starts_with(' ')) value.remove_prefix(1);
    if (equalsIgnoringCase(name, "Content-Length")) {
      ++lengths;
      // With at most 15 digits the sum below cannot overflow a 64-bit size_t.
      if (value.empty() || value.size() > 15) return "a Content-Length out of range";
      contentLength = 0;
      for (char c : value) {
        if (!isDigit(c)) return "a Content-Length that is not a number";
        contentLength = contentLength * 10 + static_cast<std::size_t>(c - '0');
      }
    } else if (equalsIgnoringCase(name, "Date")) {
      ++dates;
    } else if (equalsIgnoringCase(name, "Connection") && equalsIgnoringCase(value, "close")) {
      r.close = true;
    }
  }
  if (r.status < 200) {
    if (lengths != 0 || r.close) return "an interim response with a body or a close";
  } else if (lengths != 1 || dates != 1) {
    return "a final response without exactly one Content-Length and one Date";
  }
  return "";
}

}  // namespace

std::string splitResponses(std::string_view bytes, bool mayBeHead, std::vector<HttpResponse>& out) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    HttpResponse r;
    std::size_t contentLength = 0;
    if (std::string why = readHead(rest, r, contentLength); !why.empty()) return why;
    rest.remove_prefix(r.head.size());
    // The bytes do not say whether a HEAD was asked, so what follows decides: after
    // "Content-Length: 5", the end of input or "HTTP/1." means no body.
    const bool headAnswer = mayBeHead && (rest.empty() || rest.starts_with("HTTP/1."));
    if (r.status >= 200 && !headAnswer) {
      if (rest.size() < contentLength) return "a body shorter than its Content-Length";
      r.body = rest.substr(0, contentLength);
      rest.remove_prefix(contentLength);
    }
    // The views point into `bytes`, which must outlive `out`. The response stays in `out` even if
    // the close check below fails.
    out.push_back(r);
    if (r.close && !rest.empty()) return "bytes after a response that closes the connection";
  }
  return "";
}

std::string maskDates(std::string_view bytes) {
  std::string masked;
  for (;;) {
    const std::size_t at = bytes.find("\r\nDate: ");
    if (at == std::string_view::npos) break;
    // Starts past the CRLF that opens the match, which would otherwise be found again. The value's
    // closing CRLF stays in `bytes`, so a Date field right after it still matches.
    const std::size_t eol = bytes.find("\r\n", at + 2);
    masked.append(bytes.substr(0, at + 8)).append("*");
    bytes.remove_prefix(eol == std::string_view::npos ? bytes.size() : eol);
  }
  return masked.append(bytes);
}

}  // namespace fuzz
