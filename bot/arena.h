// The arena page: the file ./arena.html, handed out as it is.
#ifndef BOT_ARENA_H_
#define BOT_ARENA_H_

#include <memory>
#include <string_view>

#include "server/http.h"

namespace bot {

inline constexpr std::string_view kPageFile = "./arena.html";
inline constexpr std::string_view kPageMissing = "404 Something went wrong - Not Found";

// The handler of "/arena": reads the page file whole, relative to the working directory, on every
// request, and answers its bytes unchanged (typed by sniffing), or 404 with kPageMissing when it
// cannot be read (absent, unreadable, a directory or anything but a regular file).
std::unique_ptr<server::BodyReader> arena(const server::Request& r, server::Response& w);

}  // namespace bot

#endif  // BOT_ARENA_H_
