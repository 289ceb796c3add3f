// The epoll transport: one Asio event loop per worker, for kernels and sandboxes that refuse
// io_uring (uring.h).
//
// The first worker's loop accepts, and hands each connection to the worker serving the fewest;
// a connection then lives on that worker, driven by readiness callbacks (epoll/connection.h),
// and costs no thread.
#ifndef SERVER_IO_EPOLL_H_
#define SERVER_IO_EPOLL_H_

#include <span>

#include "base/result.h"
#include "base/unique_fd.h"
#include "server/http/http.h"
#include "server/io/stop.h"

namespace server::epoll {

// The descriptors one worker's event loop holds: its epoll instance, the eventfd that wakes it
// and its timerfd.
inline constexpr long kDescriptorsPerWorker = 3;

// Serves the connections of `listener` with `routes` (which must outlive the call) on up to
// `workers` threads, the calling thread one of them; watches `signals` (StopSignals, or -1 for
// none). Fails, having served nothing, when not even one event loop can be made; otherwise
// returns only when accepting fails for good, or once a stop signal has been served (stop.h),
// `listener` then closed.
base::Result<Stopped> serve(base::UniqueFd& listener, std::span<const Route> routes,
                            unsigned workers, int signals);

}  // namespace server::epoll

#endif  // SERVER_IO_EPOLL_H_
