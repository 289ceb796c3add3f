// Request targets, canonical paths, the Location that points at a canonical path, and Host
// values.
//
// Pure and thread-safe.
#ifndef SERVER_HTTP_PATH_H_
#define SERVER_HTTP_PATH_H_

#include <string>
#include <string_view>

namespace server {

// A request target split for routing. Its views point into the target it was parsed from, or
// into its own `decoded`: it is filled in place by parseTarget(), and neither copied nor moved.
struct Target {
  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  bool ok = false;            // false: the target is malformed (answered 400 Bad Request)
  bool hasPath = false;       // false: authority form ("host:port", CONNECT only); routes nowhere
  std::string_view path;      // percent-decoded path ("" for an absolute form with no path)
  std::string_view rawQuery;  // the query string as sent, without the '?'
  std::string decoded;        // the path, where decoding made it differ from the target's bytes
};

// Splits a request target: origin form ("/a/b?q"), absolute form ("http://h:1/a?q": its path
// and query; the scheme and authority are dropped), authority form ("host:port", accepted only
// when `isConnect`), and "*" (path "*"). The path is percent-decoded; a malformed escape
// ("%zz", "%4") makes the target malformed; escaped bytes of any value, NUL included, are
// decoded. `out` then views `target`, which must outlive its use.
void parseTarget(std::string_view target, bool isConnect, Target& out);

// The canonical form of a request path: a leading slash added when missing; runs of slashes
// made one; "." segments dropped; ".." segments dropped with the segment before them (and at
// the root, dropped alone); a trailing slash kept when the path had one and the result is not
// "/". cleanPath("") is "/". A path is canonical when cleanPath(path) == path.
std::string cleanPath(std::string_view path);

// Whether cleanPath(path) == path, found without building the canonical form: a slash, then
// segments that are neither empty (but the last) nor "." nor "..".
bool isCleanPath(std::string_view path);

// The path as it is written in a Location field: percent-escapes every byte except
// A-Z a-z 0-9 - . _ ~ ! $ & ' ( ) * + , ; = : @ and /, with upper-case hex digits.
std::string escapePath(std::string_view path);

// A query as sent, made fit for a Location field: escapes kept as they are, and every byte that
// a URI's query cannot hold as it is (a byte outside ASCII, a blank, a control, '"', '#', '%'
// that starts no escape, '<', '>', '[', '\\', ']', '^', '`', '{', '|', '}') percent-escaped.
std::string escapeQuery(std::string_view query);

// Whether `value` is a valid Host field value: a host (a name of letters, digits, escapes and
// - . _ ~ ! $ & ' ( ) * + , ; =, an IPv4 address, or a bracketed IP literal), optionally
// followed by ':' and a decimal port, or nothing at all.
bool isValidHost(std::string_view value);

// Where the plainest valid Host value that starts at `p` ends: a name of letters, digits and
// - . _ ~ ! $ & ' ( ) * + , ; =, then optionally ':' and a decimal port. The caller makes sure
// that a byte of no such kind follows (a line's CR, for one).
const char* plainHostEnd(const char* p);

}  // namespace server

#endif  // SERVER_HTTP_PATH_H_
