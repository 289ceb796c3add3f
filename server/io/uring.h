// The io_uring transport: the same Conversations as the epoll transport (epoll.h), driven by one
// io_uring per worker instead of an event loop of readiness callbacks.
//
// Per worker one ring (ring.h) and one thread. Every worker accepts on the one listening socket,
// one accept request at a time, and serves the connections it accepted, but for one that it
// hands to a worker serving at least two fewer; the first also watches the stop signals. A
// connection's reads are one multishot request, asked for once and kept while it reads on; each
// takes a buffer from the worker's ring of provided buffers only when bytes arrive, so an idle
// connection holds no buffer; answers go out as send requests; every batch of completions costs one
// system call, which also submits what the batch asked for.
//
// The transport's parts are in server/io/uring/, templates over the kernel below them
// (server/io/uring/kernel.h), instantiated for the real one in server/io/uring/serve.cpp.
//
// Chosen at start-up: the caller falls back to the epoll transport when the kernel or the
// sandbox refuses io_uring, or one of the features used here.
#ifndef SERVER_IO_URING_H_
#define SERVER_IO_URING_H_

#include <optional>
#include <span>

#include "base/unique_fd.h"
#include "server/http/http.h"
#include "server/io/stop.h"
#include "server/limits.h"

namespace server::uring {

// How many descriptors one worker of this transport holds: its ring.
inline constexpr long kDescriptorsPerWorker = 1;

// What a caller may set: the read buffers of each worker's ring (a power of two, at most 32768),
// and the descriptor of the stop signals (StopSignals), or -1 for none.
struct Settings {
  unsigned buffers = kUringBufferCount;
  int signals = -1;
};

// Serves the connections of `listener` with `routes` (which must outlive the call) on up to
// `workers` threads, the calling thread one of them. Returns std::nullopt, having served nothing
// and leaving `listener` as it was, when io_uring or a feature it needs cannot be had; otherwise
// returns only when accepting fails for good, with the error's text, or once a stop signal has
// been served (stop.h), `listener` then closed.
std::optional<Stopped> serve(base::UniqueFd& listener, std::span<const Route> routes,
                             unsigned workers, const Settings& settings);

}  // namespace server::uring

#endif  // SERVER_IO_URING_H_
