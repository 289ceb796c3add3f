// The seam below the io_uring transport, as every system call it makes: the transport's parts
// are templates over a Kernel type K, instantiated for the real one (Kernel, below) in
// server/io/uring/serve.cpp alone, so that the release binary calls the kernel directly and a
// test can put a simulated kernel in its place.
//
// A Kernel type K has
//   K::Ring   one ring with its provided read buffers, made from the count of its buffers,
//             with the members of server::Ring (server/io/ring.h) and their contracts: open(),
//             start(), hasWhatIsUsed(), submitAndWait(), submit(), forEachCompletion(), the
//             requests reads(), send(), poll(), timeout(), accept(), read(), cancel() and
//             message(), and the buffers' bytes(), giveBack() and takeGivenBack();
//   K::Clock  the clock of lingers, the stop grace and the accept back-off (base/clock.h);
//   static void close(int fd), static void shutdown(int fd, int how): close(2), shutdown(2);
//   static std::string peerName(int fd): the peer's name, as server::peerName gives it.
// Each ring belongs to the thread that starts it; the socket calls and the clock are
// thread-safe.
#ifndef SERVER_IO_URING_KERNEL_H_
#define SERVER_IO_URING_KERNEL_H_

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/clock.h"
#include "server/io/accepted.h"
#include "server/io/ring.h"

namespace server::uring {

struct Kernel {
  using Ring = server::Ring;
  using Clock = base::RealClock;
  static void close(int fd) { ::close(fd); }
  static void shutdown(int fd, int how) { ::shutdown(fd, how); }
  static std::string peerName(int fd) { return server::peerName(fd); }
};

}  // namespace server::uring

#endif  // SERVER_IO_URING_KERNEL_H_
