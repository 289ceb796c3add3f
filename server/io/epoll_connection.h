// One TCP connection of the epoll transport, on one worker's event loop.
//
// The connection only moves bytes: what the socket gives goes to the Conversation, and it does
// what the Conversation says next. Reading and writing never block; an idle connection holds
// its socket, its Conversation and one pending wait for bytes: no buffer and no thread.
//
// Each connection lives on the thread of the event loop its socket belongs to, and is never
// touched from another.
#ifndef SERVER_IO_EPOLL_CONNECTION_H_
#define SERVER_IO_EPOLL_CONNECTION_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <span>

#include "server/http/http.h"
#include "server/io/connection_count.h"

namespace server::epoll {

// The plain executor of one event loop, rather than the type-erased default: every socket and
// pending operation of a connection is smaller for it.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// Serves `socket` with `routes` (which must outlive it) until either side closes, on the thread
// that runs the socket's event loop, which must be the calling thread. `count` has counted the
// connection in already, and must outlive it.
void serveConnection(Socket socket, std::span<const Route> routes, ConnectionCount& count);

}  // namespace server::epoll

#endif  // SERVER_IO_EPOLL_CONNECTION_H_
