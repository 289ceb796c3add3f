#include "server/http/path.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace server {
namespace {

constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// A table of the ASCII letters and digits and the bytes of `others`.
constexpr std::array<bool, 256> alphanumericAnd(std::string_view others) {
  std::array<bool, 256> in{};
  for (unsigned char c = 'A'; c <= 'Z'; ++c) in[c] = true;
  for (unsigned char c = 'a'; c <= 'z'; ++c) in[c] = true;
  for (unsigned char c = '0'; c <= '9'; ++c) in[c] = true;
  for (char c : others) in[static_cast<unsigned char>(c)] = true;
  return in;
}

// The bytes that a path keeps as they are when escaped.
constexpr auto kPathSafe = alphanumericAnd("-._~!$&'()*+,;=:@/");
// The bytes that a query keeps as they are, besides a '%' that starts an escape.
constexpr auto kQuerySafe = alphanumericAnd("-._~!$&'()*+,;=:@/?");
// The bytes of a host name (RFC 3986's reg-name, escapes aside) and of an IP literal's inside.
constexpr auto kHostSafe = alphanumericAnd("-._~!$&'()*+,;=");

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of a leading "scheme://", or 0 when `target` has none.
std::size_t schemePrefix(std::string_view target) {
  if (target.empty() || !isAlpha(target[0])) return 0;
  std::size_t i = 1;
  while (i < target.size() && (isAlpha(target[i]) || isDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i).starts_with("://") ? i + 3 : 0;
}

// "host:port" with a non-empty host and a decimal port.
bool isAuthority(std::string_view target) {
  if (target.find_first_of("/?") != std::string_view::npos) return false;
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) return false;
  for (char c : target.substr(colon + 1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// An origin-form target without a query, a fragment or an escape.
bool isPlainPath(std::string_view target) {
  if (!target.starts_with('/')) return false;
  for (char c : target) {
    if (c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

// Percent-decodes `path` into `out`; false on a malformed escape.
bool decodePath(std::string_view path, std::string& out) {
  if (path.find('%') == std::string_view::npos) {  // nearly every path
    out.assign(path);
    return true;
  }
  out.clear();
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (path.size() - i < 3) return false;
      const int high = hexValue(path[i + 1]);
      const int low = hexValue(path[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    out += c;
  }
  return true;
}

}  // namespace

void parseTarget(std::string_view target, bool isConnect, Target& out) {
  out.ok = out.hasPath = false;
  out.path = out.rawQuery = {};
  if (isPlainPath(target)) {  // nearly every target: nothing to split or decode
    out.ok = out.hasPath = true;
    out.path = target;
    return;
  }
  if (target.find('#') != std::string_view::npos) return;
  if (target == "*") {
    out.ok = out.hasPath = true;
    out.path = "*";
    return;
  }
  std::string_view rest;  // the path and query
  if (target.starts_with('/')) {
    rest = target;
  } else if (const std::size_t prefix = schemePrefix(target); prefix != 0) {
    const std::size_t pathStart = target.find_first_of("/?", prefix);
    rest = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  } else if (isConnect && isAuthority(target)) {
    out.ok = true;
    return;
  } else {
    return;
  }
  const std::size_t question = rest.find('?');
  if (!decodePath(rest.substr(0, question), out.decoded)) return;
  if (question != std::string_view::npos) out.rawQuery = rest.substr(question + 1);
  out.path = out.decoded;
  out.ok = out.hasPath = true;
}

std::string cleanPath(std::string_view path) {
  // `out` is "/" or a path without a trailing slash while segments are added.
  std::string out = "/";
  out.reserve(path.size() + 2);
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      const std::size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out += '/';
    out += segment;
  }
  if (path.ends_with('/') && out.size() > 1) out += '/';
  return out;
}

bool isCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (end == path.size()) return true;  // the last segment, empty after a trailing slash
    if (segment.empty()) return false;
    start = end + 1;
  }
}

void appendEscaped(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHexUpper[byte >> 4];
  out += kHexUpper[byte & 0xf];
}

bool escapeAt(std::string_view text, std::size_t i) {
  return text.size() - i >= 3 && text[i] == '%' && hexValue(text[i + 1]) >= 0 &&
         hexValue(text[i + 2]) >= 0;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (kPathSafe[byte]) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escapeQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (kQuerySafe[static_cast<unsigned char>(c)] || escapeAt(query, i)) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

bool isValidHost(std::string_view value) {
  std::size_t i = 0;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!kHostSafe[static_cast<unsigned char>(c)] && c != ':') return false;
    }
    i = close + 1;
  } else {
    for (; i < value.size(); ++i) {
      if (kHostSafe[static_cast<unsigned char>(value[i])]) continue;
      if (value[i] == ':') break;
      if (!escapeAt(value, i)) return false;
      i += 2;
    }
  }
  if (i == value.size()) return true;
  if (value[i] != ':') return false;
  for (char c : value.substr(i + 1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

const char* plainHostEnd(const char* p) {
  while (kHostSafe[static_cast<unsigned char>(*p)]) ++p;
  if (*p == ':') {
    ++p;
    while (isDigit(*p)) ++p;
  }
  return p;
}

}  // namespace server
