// What every accepted connection gets, whichever transport serves it: its socket options, the
// name of its peer as log lines and Request::peer give it, and whether its descriptor leaves the
// handlers theirs (DescriptorReserve).
//
// The options are set once, on the listening socket: a connection accepted from it starts with
// them (Linux copies them to the new socket), which spares each connection its system calls.
//
// Thread-safe: each call touches only the socket it is given; a DescriptorReserve is made before
// the workers start and only read after.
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

// The descriptors below the open-file limit that connections leave free, for what the handlers
// open while they answer (a page's file): a connection whose socket took one of them is closed
// at once, as if accepting had found no descriptor. The kernel hands out the lowest free number,
// so a socket that falls in the reserve means every number below it is taken; while the reserve
// holds only such sockets on their way out and the handlers' files, a handler's open finds a
// free descriptor when the reserve counts one for each file a handler may hold at once
// (kReservedDescriptorsPerWorker on each worker) and one for each accept that may put a socket
// there at the same time. One per listening socket, shared by every worker that accepts on it
// (the io_uring transport's Listening, the epoll transport's accept loop): the limit it reads is
// the process's, not a worker's.
class DescriptorReserve {
 public:
  // The `reserved` highest descriptors below the open-file limit, which is read here, once: a
  // limit changed later leaves the reserve where it was.
  explicit DescriptorReserve(long reserved);
  // Whether the accepted socket `fd` may be served; when not, the caller closes it at once.
  bool admits(int fd) const { return fd < firstReserved_; }

 private:
  long firstReserved_;
};

}  // namespace server

#endif  // SERVER_IO_ACCEPTED_H_
