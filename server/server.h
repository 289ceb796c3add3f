// The HTTP server: listens, accepts, and serves every connection with a Session.
//
// One worker thread per CPU the process may run on (its affinity mask), each with its own event
// loop. Every worker accepts, and hands each connection to the worker serving the fewest; a
// connection then lives on that worker, driven by readiness callbacks, and costs no thread: an
// idle one holds its socket, its session and a 256-byte first-read buffer, under a kilobyte in
// all. There are no read, write or idle time-outs; accepted connections get TCP keep-alive
// probes every kKeepAliveSeconds.
#ifndef SERVER_SERVER_H_
#define SERVER_SERVER_H_

#include <span>
#include <string>
#include <string_view>

#include "server/http.h"

namespace server {

// Serves HTTP on `listenAddr` with `routes` (which must outlive the call). Returns only when
// listening fails or accepting fails for good, with the error's text.
std::string serve(std::string_view listenAddr, std::span<const Route> routes);

// How many CPUs this process may run on.
unsigned allowedCpus();

}  // namespace server

#endif  // SERVER_SERVER_H_
