/*
 * Instantiates the connection template over Asio's sockets and starts a connection on each socket
 * handed in.
 */
#include "server/io/epoll/connection.h"

namespace server::epoll {

template class Connection<AsioStream>;

void serveConnection(Socket socket, std::span<const Route> routes, ConnectionCount& count) {
  // The temporary Hold spans start(); afterwards only the pending handlers' Holds keep the
  // connection alive.
  Hold<Connection<AsioStream>>::make(AsioStream(std::move(socket)), routes, count)->start();
}

}  // namespace server::epoll
