// The io_uring transport: the same Sessions as the epoll transport (connection.h), driven by
// one io_uring per worker instead of an event loop of readiness callbacks.
//
// Per worker one ring and one thread. The first worker's ring accepts, with one multishot
// accept, and hands each connection to the worker serving the fewest, by a message to that
// worker's ring. Reads take a buffer from the worker's ring of provided buffers only when bytes
// arrive, so an idle connection holds no buffer; answers go out as send requests; every batch
// of completions costs one system call, which also submits what the batch asked for.
//
// Chosen at start-up: the caller falls back to the epoll transport when the kernel or the
// sandbox refuses io_uring, or one of the features used here.
#ifndef SERVER_URING_H_
#define SERVER_URING_H_

#include <optional>
#include <span>
#include <string>

#include "server/http.h"

namespace server {

// How many descriptors one worker of this transport holds: its ring.
inline constexpr long kUringDescriptorsPerWorker = 1;

// Serves the connections of the listening socket `listener` with `routes` (which must outlive
// the call) on up to `workers` threads, the calling thread one of them. Returns std::nullopt,
// having served nothing and leaving `listener` open, when io_uring or a feature it needs cannot
// be had; otherwise returns only when accepting fails for good, with the error's text.
std::optional<std::string> serveWithUring(int listener, std::span<const Route> routes,
                                          unsigned workers);

}  // namespace server

#endif  // SERVER_URING_H_
