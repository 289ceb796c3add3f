#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <system_error>

#include "server/io/accepted.h"
#include "server/io/epoll.h"
#include "server/io/epoll/accept.h"
#include "server/io/epoll/asio.h"
#include "server/io/epoll/connection.h"
#include "server/io/worker_group.h"
#include "server/limits.h"

namespace server::epoll {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// One event loop on one thread, and how many connections it serves. A socket is only ever
// used on its worker's thread, so the event loop takes no lock around a socket's operations;
// it keeps them where other threads reach it: posting work to it, registering sockets, stop().
// Its loop runs until stop(), with or without connections.
class Worker {
 public:
  asio::io_context& context() { return context_; }
  ConnectionCount& connections() { return connections_; }
  void run() { context_.run(); }
  void stop() { context_.stop(); }

 private:
  asio::io_context context_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::executor_work_guard<asio::io_context::executor_type> running_{context_.get_executor()};
  // Makes the event loop's reactor (its descriptors) now, where a failure can still be handled,
  // rather than with its first connection.
  AsioTimer reactor_{context_.get_executor()};
  ConnectionCount connections_;
};

using Group = WorkerGroup<Worker>;

// What serving is for the accept loop (epoll/accept.h): the workers, and whether a stop signal
// came (on the first worker's thread alone).
struct Serving {
  Group& group;
  std::span<const Route> routes;
  tcp protocol;
  // The loop closes a socket it refuses before its worker runs a handler again: the reserve
  // needs nothing for it.
  DescriptorReserve reserve;
  bool stopping = false;

  // Serving ends for every worker, with `why` unless it had ended already.
  void end(Stopped why) {
    if (group.end(std::move(why))) {
      for (const auto& w : group) w->stop();
    }
  }
  int live() const { return group.live(); }
  bool admits(Socket& socket) const { return reserve.admits(socket.native_handle()); }
  // Hands `socket` to the worker serving the fewest, where it stays for life.
  void handOver(Socket socket);
};

void Serving::handOver(Socket socket) {
  Worker& target = group.leastBusy();
  if (&target == &group[0]) return serveConnection(std::move(socket), routes, target.connections());
  error_code released;
  const int fd = socket.release(released);
  if (released) return target.connections().dropped();
  asio::post(target.context(), [fd, &target, &serving = *this] {
    error_code assigned;
    Socket moved(target.context().get_executor());
    moved.assign(serving.protocol, fd, assigned);
    if (assigned) {
      ::close(fd);
      return target.connections().dropped();
    }
    serveConnection(std::move(moved), serving.routes, target.connections());
  });
}

}  // namespace

base::Result<Stopped> serve(base::UniqueFd& listener, std::span<const Route> routes,
                            unsigned workers, int signals) {
  Group group;
  std::string failure = std::system_category().message(EMFILE);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      group.add(std::make_unique<Worker>());
    } catch (const std::system_error& e) {
      failure = e.code().message();
      break;
    }
  }
  if (group.empty()) return base::Result<Stopped>::failure(failure);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length);
  Serving serving{
      group, routes, local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(),
      DescriptorReserve(static_cast<long>(group.size()) * kReservedDescriptorsPerWorker)};
  AsioAcceptor acceptor(group[0].context().get_executor(), signals);
  std::string why;
  if (!acceptor.assign(serving.protocol, listener.get(), why)) {
    return base::Result<Stopped>::failure(why);
  }
  listener.release();  // the acceptor's now
  Accepting accepting(acceptor, serving);
  accepting.start();
  return group.run();
}

}  // namespace server::epoll
