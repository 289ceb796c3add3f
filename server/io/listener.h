// Listen addresses: "host:port", "[v6-literal]:port", ":port" for every address.
//
// Thread-safe (it resolves names with getaddrinfo); called once, at start-up.
#ifndef SERVER_IO_LISTENER_H_
#define SERVER_IO_LISTENER_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace server {

// A listening TCP socket (non-blocking, close-on-exec), the port it listens on, and the start of
// the lines that report its failures ("listen tcp ADDRESS").
struct Listener {
  base::UniqueFd fd;
  int port = 0;
  std::string what;
};

// Opens a listening socket for `listenAddr`, or fails with a one-line message naming the
// address and the system's reason. An empty host listens on every IPv4 and IPv6 address through
// one dual-stack socket; a host name is resolved; the port may be a number or a service name;
// an empty `listenAddr` means ":http".
base::Result<Listener> openListener(std::string_view listenAddr);

}  // namespace server

#endif  // SERVER_IO_LISTENER_H_
