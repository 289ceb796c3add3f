// Listen addresses: "host:port", "[v6-literal]:port", ":port" for every address.
//
// Thread-safe (it resolves names with getaddrinfo); called once, at start-up.
#ifndef SERVER_IO_LISTENER_H_
#define SERVER_IO_LISTENER_H_

#include <string>
#include <string_view>

namespace server {

// Opens a listening TCP socket for `listenAddr` into `listener` (non-blocking, close-on-exec)
// and returns "", or returns a one-line message naming the address and the system's reason. An
// empty host listens on every IPv4 and IPv6 address through one dual-stack socket; a host name is
// resolved; the port may be a number or a service name; an empty `listenAddr` means ":http".
std::string openListener(std::string_view listenAddr, int& listener);

}  // namespace server

#endif  // SERVER_IO_LISTENER_H_
