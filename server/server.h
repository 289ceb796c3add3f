// The HTTP server: listens, accepts, and serves every connection with a Session.
//
// One worker thread per CPU the process may run on (its affinity mask), as far as the open-file
// limit leaves room, each with its own event loop. One loop accepts, and hands each connection
// to the worker serving the fewest; a connection then lives on that worker, driven by readiness
// callbacks (connection.h), and costs no thread. There are no read, write or idle time-outs;
// accepted connections get TCP keep-alive probes every kKeepAliveSeconds.
#ifndef SERVER_SERVER_H_
#define SERVER_SERVER_H_

#include <span>
#include <string>
#include <string_view>

#include "server/http.h"

namespace server {

// Serves HTTP on `listenAddr` with `routes` (which must outlive the call), on threads of its
// own; the calling thread is one of them. Returns only when listening fails or accepting fails
// for good, with the error's text as one line.
std::string serve(std::string_view listenAddr, std::span<const Route> routes);

}  // namespace server

#endif  // SERVER_SERVER_H_
