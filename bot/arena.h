// The arena page: the file ./arena.html, handed out as it is.
//
// Threads: the handler may run on any number of threads at once; it keeps nothing, and reads
// the file afresh on each request, so a page replaced on disk is served from the next request on.
#ifndef BOT_ARENA_H_
#define BOT_ARENA_H_

#include <memory>

#include "server/http/http.h"

namespace bot {

// The handler of "/arena": reads ./arena.html whole, relative to the working directory, on every
// request, and answers its bytes unchanged (typed by sniffing), or 404 with the body "404
// Something went wrong - Not Found" when it cannot be read (absent, unreadable, a directory or
// anything but a regular file).
std::unique_ptr<server::BodyReader> arena(const server::Request& r, server::Response& w);

}  // namespace bot

#endif  // BOT_ARENA_H_
