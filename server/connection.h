// One TCP connection served by a Session, on one worker's event loop.
//
// The connection only moves bytes: what the socket gives goes to the Session, what the Session
// answers goes to the socket. Reading and writing never block; an idle connection holds its
// socket, its Session and one pending wait for bytes: no buffer and no thread.
//
// Each connection lives on the thread of the event loop its socket belongs to, and is never
// touched from another.
#ifndef SERVER_CONNECTION_H_
#define SERVER_CONNECTION_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <span>

#include "server/http.h"

namespace server {

// The plain executor of one event loop, rather than the type-erased default: every socket and
// pending operation of a connection is smaller for it.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// The connections of one worker. Any thread may count one in (added(), when it hands a socket to
// the worker), count it out again if the handing failed (dropped()) and read the count; the
// rest happens on the worker's thread. After a peak of at least kTrimAfterConnections, the
// memory that the gone connections held is given back to the system (malloc_trim) each time
// the count halves, down to none: freed memory otherwise stays with the process after a burst.
class ConnectionCount {
 public:
  void added() { live_.fetch_add(1, std::memory_order_relaxed); }
  void dropped() { live_.fetch_sub(1, std::memory_order_relaxed); }
  int live() const { return live_.load(std::memory_order_relaxed); }
  // On the worker's thread: a connection begins, or has ended.
  void started();
  void ended();

 private:
  std::atomic<int> live_{0};
  // The worker's thread alone uses these: the peak since memory was last given back, and
  // whether a burst is draining.
  int peak_ = 0;
  bool burst_ = false;
};

// Serves `socket` with `routes` (which must outlive it) until either side closes, on the thread
// that runs the socket's event loop, which must be the calling thread. `count` has counted the
// connection in already, and must outlive it.
void serveConnection(Socket socket, std::span<const Route> routes, ConnectionCount& count);

}  // namespace server

#endif  // SERVER_CONNECTION_H_
