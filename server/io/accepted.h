// What every accepted connection gets, whichever transport serves it: its socket options, and
// the name of its peer as log lines and Request::peer give it.
//
// The options are set once, on the listening socket: a connection accepted from it starts with
// them (Linux copies them to the new socket), which spares each connection its system calls.
//
// Thread-safe: each call touches only the socket it is given.
#ifndef SERVER_IO_ACCEPTED_H_
#define SERVER_IO_ACCEPTED_H_

#include <string>

namespace server {

// Keep-alive probes every kKeepAliveSeconds and no delay for small writes, on the listening
// socket `fd`, for every connection accepted from it. False when the socket refuses any of them.
bool configureForConnections(int fd);

// "127.0.0.1:54321" or "[::1]:54321" (a v4-mapped v6 address written as v4), or "unknown peer"
// when the socket has none any more.
std::string peerName(int fd);

}  // namespace server

#endif  // SERVER_IO_ACCEPTED_H_
