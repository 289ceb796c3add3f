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
#ifndef SERVER_IO_URING_H_
#define SERVER_IO_URING_H_

#include <optional>
#include <span>
#include <string>

#include "server/http/http.h"
#include "server/io/stop.h"
#include "server/limits.h"

namespace server {

// How many descriptors one worker of this transport holds: its ring.
inline constexpr long kUringDescriptorsPerWorker = 1;

// What a caller may set: the read buffers of each worker's ring (a power of two, at most 32768),
// and the descriptor of the stop signals (StopSignals), or -1 for none.
struct UringSettings {
  unsigned buffers = kUringBufferCount;
  int signals = -1;
};

// Serves the connections of the listening socket `listener` with `routes` (which must outlive
// the call) on up to `workers` threads, the calling thread one of them. Returns std::nullopt,
// having served nothing and leaving `listener` open, when io_uring or a feature it needs cannot
// be had; otherwise returns only when accepting fails for good, with the error's text, or once
// a stop signal has been served (stop.h), the listening socket then closed.
std::optional<Stopped> serveWithUring(int listener, std::span<const Route> routes, unsigned workers,
                                      const UringSettings& settings);

}  // namespace server

#endif  // SERVER_IO_URING_H_
