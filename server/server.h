// The HTTP server: opens the listener, chooses the transport, and serves every connection with a
// Conversation (server/io/conversation.h) around its Session (server/http/session.h).
//
// One worker thread per CPU the process may run on (its affinity mask), as far as the open-file
// limit leaves room. The transport is io_uring (server/io/uring.h) where the kernel and the
// sandbox allow it, else epoll (server/io/epoll.h). On io_uring every worker accepts and serves
// what it accepted, unless another serves at least two fewer (it then hands the connection to
// that one); on epoll the first worker accepts and hands each connection to the worker
// serving the fewest. Either way a connection lives on one worker, costing no thread.
// There are no read, write or idle time-outs; accepted connections get TCP keep-alive probes
// every kKeepAliveSeconds. On SIGTERM or SIGINT serving ends as server/io/stop.h says.
#ifndef SERVER_SERVER_H_
#define SERVER_SERVER_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "server/http/http.h"
#include "server/io/stop.h"
#include "server/limits.h"

namespace server {

// What a caller may set besides the address; the program sets nothing.
struct ServeOptions {
  // The read buffers of each io_uring worker: a power of two, at most 32768.
  unsigned uringBuffers = kUringBufferCount;
  // Told the port once the socket listens, before anything is served (for listening on port 0).
  std::function<void(int port)> listening;
};

// Serves HTTP on `listenAddr` with `routes` (which must outlive the call), on threads of its
// own; the calling thread is one of them. Returns only when listening fails or accepting fails
// for good, with the error's text as one line, or once a stop signal has been served; the
// caller then ends the process with dieBy().
Stopped serve(std::string_view listenAddr, std::span<const Route> routes,
              const ServeOptions& options = {});

}  // namespace server

#endif  // SERVER_SERVER_H_
