// Content sniffing: the type a response gets when its handler set none.
//
// Implements the WHATWG MIME Sniffing Standard's "rules for identifying an unknown MIME type"
// (with the sniff-scriptable flag set), over at most the first kSniffLength bytes of a body,
// plus the WebAssembly signature. Text types are given with their charset, as peers see them
// ("text/html; charset=utf-8", "text/plain; charset=utf-16be", ...).
//
// Pure and thread-safe.
#ifndef SERVER_HTTP_SNIFF_H_
#define SERVER_HTTP_SNIFF_H_

#include <cstddef>
#include <string_view>

namespace server {

// How many leading bytes of a body the sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

// Returns the Content-Type value for a body that begins with `data` (bytes past kSniffLength
// are ignored). Never empty: an empty `data` gives "text/plain; charset=utf-8". The returned
// view points at static storage.
std::string_view sniffContentType(std::string_view data);

}  // namespace server

#endif  // SERVER_HTTP_SNIFF_H_
