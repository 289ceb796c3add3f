#include "server/io/epoll.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <system_error>

#include "server/io/accept_backoff.h"
#include "server/io/epoll_connection.h"
#include "server/io/worker_group.h"

namespace server::epoll {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Descriptor = asio::posix::basic_stream_descriptor<Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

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
  Timer reactor_{context_.get_executor()};
  ConnectionCount connections_;
};

using Group = WorkerGroup<Worker>;

// What the first worker's coroutines share: the workers, and whether a stop signal came (on
// that worker's thread alone).
struct Serving {
  Group& group;
  std::span<const Route> routes;
  tcp protocol;
  bool stopping = false;

  // Serving ends for every worker, with `why` unless it had ended already.
  void end(Stopped why) {
    if (group.end(std::move(why))) {
      for (const auto& w : group) w->stop();
    }
  }
};

// Hands `socket` to the worker serving the fewest, where it stays for life.
void handOver(Socket socket, Serving& serving) {
  Worker& target = serving.group.leastBusy();
  if (&target == &serving.group[0]) {
    return serveConnection(std::move(socket), serving.routes, target.connections());
  }
  error_code released;
  const int fd = socket.release(released);
  if (released) return target.connections().dropped();
  asio::post(target.context(), [fd, &target, &serving] {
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

// The one accept loop, on the first worker. A temporary failure (out of descriptors, say) is
// logged and retried after a delay that doubles from 5 ms to 1 s while accepting keeps failing;
// the other connections are served meanwhile.
Task<void> acceptLoop(Acceptor& acceptor, Serving& serving) {
  AcceptBackoff backoff;
  Timer timer(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (serving.stopping) co_return;
    if (!ec) {
      backoff.succeeded();
      handOver(std::move(socket), serving);
      continue;
    }
    if (ec.category() != asio::error::get_system_category() ||
        !AcceptBackoff::isTemporary(ec.value())) {
      co_return serving.end({"accept: " + ec.message(), 0});
    }
    timer.expires_after(backoff.failed(ec.value()));
    co_await timer.async_wait(kUseTuple);
    if (serving.stopping) co_return;
  }
}

// On the first worker: waits for a stop signal, then closes the listening socket (which ends the
// accept loop) and lets the connections finish within their grace; a second signal ends serving
// at once.
Task<void> stopOnSignal(Acceptor& acceptor, Serving& serving, int signals) {
  Descriptor watched(acceptor.get_executor(), dup(signals));
  auto [ec] = co_await watched.async_wait(Descriptor::wait_read, kUseTuple);
  const int signal = ec ? 0 : takeStopSignal(signals);
  if (signal == 0) co_return;  // the signals are left as they are
  serving.stopping = true;
  error_code closed;
  acceptor.close(closed);
  const StopGrace grace;
  Timer tick(acceptor.get_executor());
  while (!grace.over(serving.group.live()) && takeStopSignal(signals) == 0) {
    tick.expires_after(kStopCheckInterval);
    co_await tick.async_wait(kUseTuple);
  }
  serving.end({{}, signal});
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
  Serving serving{group, routes, local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4()};
  Acceptor acceptor(group[0].context().get_executor());
  error_code ec;
  acceptor.assign(serving.protocol, listener.get(), ec);
  if (ec) return base::Result<Stopped>::failure(ec.message());
  listener.release();  // the acceptor's now
  const auto first = group[0].context().get_executor();
  asio::co_spawn(first, acceptLoop(acceptor, serving), asio::detached);
  if (signals >= 0) asio::co_spawn(first, stopOnSignal(acceptor, serving, signals), asio::detached);
  return group.run();
}

}  // namespace server::epoll
