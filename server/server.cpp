#include "server/server.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "server/io/accept_backoff.h"
#include "server/io/epoll_connection.h"
#include "server/io/listener.h"
#include "server/io/uring.h"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using boost::system::error_code;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Descriptor = asio::posix::basic_stream_descriptor<Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// The descriptors one worker's event loop holds: its epoll instance, the eventfd that wakes it
// and its timerfd.
constexpr long kEpollDescriptorsPerWorker = 3;

// One event loop on one thread, and how many connections it serves. A socket is only ever
// used on its worker's thread, so the event loop takes no lock around a socket's operations;
// it keeps them where other threads reach it: posting work to it, registering sockets, stop().
// Its loop runs until stop(), with or without connections.
struct Worker {
  asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::executor_work_guard<asio::io_context::executor_type> running{context.get_executor()};
  // Makes the event loop's reactor (its descriptors) now, where a failure can still be handled,
  // rather than with its first connection.
  Timer reactor{context.get_executor()};
  ConnectionCount connections;
};

// How many CPUs this process may run on: its affinity mask.
unsigned allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

// How many workers the open-file limit leaves room for, at most `wanted`: at most a quarter of
// the descriptors that are still free go to event loops, the rest stays for connections. Zero when
// not even one worker and a connection fit. `lowestFree` is the lowest descriptor not in use
// (descriptors are handed out lowest first, so no more than that many are open).
unsigned affordableWorkers(unsigned wanted, long lowestFree, long perWorker) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const long free = static_cast<long>(limit.rlim_cur) - lowestFree;
  if (free < perWorker + 1) return 0;
  const long fit = std::max(1L, free / 4 / perWorker);
  return static_cast<unsigned>(std::min<long>(fit, wanted));
}

struct Shared {
  std::mutex mutex;
  Stopped stopped;
  std::span<const std::unique_ptr<Worker>> workers;
  std::span<const Route> routes;
  tcp protocol = tcp::v6();
  bool stopping = false;  // on the first worker's thread alone: a stop signal came

  // Serving ends for every worker; the first ending recorded is the one reported.
  void end(Stopped why) {
    std::lock_guard lock(mutex);
    if (stopped.failure.empty() && stopped.signal == 0) stopped = std::move(why);
    for (const auto& w : workers) w->context.stop();
  }

  int live() const {
    int n = 0;
    for (const auto& w : workers) n += w->connections.live();
    return n;
  }

  // The worker with the fewest connections, counting the new one in.
  Worker& leastBusy() const {
    Worker* best = workers[0].get();
    int fewest = best->connections.live();
    for (const auto& w : workers) {
      const int n = w->connections.live();
      if (n < fewest) {
        best = w.get();
        fewest = n;
      }
    }
    best->connections.added();
    return *best;
  }
};

// On the first worker: waits for a stop signal, then closes the listening socket (which ends the
// accept loop) and lets the connections finish for kStopGraceTime at most; a second signal
// ends serving at once.
Task<void> stopOnSignal(Acceptor& acceptor, Shared& shared, const StopSignals& signals) {
  Descriptor watched(acceptor.get_executor(), dup(signals.fd()));
  auto [ec] = co_await watched.async_wait(Descriptor::wait_read, kUseTuple);
  const int signal = ec ? 0 : signals.take();
  if (signal == 0) co_return;  // the signals are left as they are
  shared.stopping = true;
  error_code closed;
  acceptor.close(closed);
  Timer tick(acceptor.get_executor());
  const auto stopBy = std::chrono::steady_clock::now() + kStopGraceTime;
  while (shared.live() > 0 && std::chrono::steady_clock::now() < stopBy) {
    if (const int again = signals.take(); again != 0) break;
    tick.expires_after(kStopCheckInterval);
    co_await tick.async_wait(kUseTuple);
  }
  shared.end({{}, signal});
}

// The one accept loop, on the first worker: each connection goes to the worker that serves the
// fewest and stays there for life. A temporary failure (out of descriptors, say) is logged and
// retried after a delay that doubles from 5 ms to 1 s while accepting keeps failing; the other
// connections are served meanwhile.
Task<void> acceptLoop(Acceptor& acceptor, Shared& shared) {
  AcceptBackoff backoff;
  Timer timer(acceptor.get_executor());
  Worker& self = *shared.workers[0];
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (shared.stopping) co_return;
    if (ec) {
      if (ec.category() != asio::error::get_system_category() ||
          !AcceptBackoff::isTemporary(ec.value())) {
        shared.end({"accept: " + ec.message(), 0});
        co_return;
      }
      timer.expires_after(backoff.failed(ec.value()));
      co_await timer.async_wait(kUseTuple);
      if (shared.stopping) co_return;
      continue;
    }
    backoff.succeeded();
    Worker& target = shared.leastBusy();
    if (&target == &self) {
      serveConnection(std::move(socket), shared.routes, self.connections);
      continue;
    }
    error_code released;
    const int fd = socket.release(released);
    if (released) {
      target.connections.dropped();
      continue;
    }
    asio::post(target.context, [fd, &target, &shared] {
      error_code assigned;
      Socket moved(target.context.get_executor());
      moved.assign(shared.protocol, fd, assigned);
      if (assigned) {
        close(fd);
        target.connections.dropped();
        return;
      }
      serveConnection(std::move(moved), shared.routes, target.connections);
    });
  }
}

}  // namespace

Stopped serve(std::string_view listenAddr, std::span<const Route> routes,
              const ServeOptions& options) {
  // Before any thread starts, so that every one inherits the block.
  const StopSignals signals;
  int fd = -1;
  if (std::string error = openListener(listenAddr, fd); !error.empty()) return {error, 0};
  const std::string what = "listen tcp " + std::string(listenAddr.empty() ? ":http" : listenAddr);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const int err = errno;
    close(fd);
    return {what + ": " + std::system_category().message(err), 0};
  }
  if (options.listening) {
    options.listening(ntohs(local.ss_family == AF_INET6
                                ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                : reinterpret_cast<const sockaddr_in&>(local).sin_port));
  }
  // As many workers as CPUs, as far as the open-file limit allows; on io_uring where the kernel
  // and the sandbox allow it, else on epoll.
  const unsigned cpus = allowedCpus();
  if (const unsigned rings = affordableWorkers(cpus, fd + 1L, kUringDescriptorsPerWorker);
      rings > 0) {
    const UringSettings settings{options.uringBuffers, signals.fd()};
    if (std::optional<Stopped> result = serveWithUring(fd, routes, rings, settings)) {
      return *result;
    }
  }
  Shared shared;
  shared.routes = routes;
  shared.protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  std::vector<std::unique_ptr<Worker>> workers;
  std::string failure;
  const unsigned count = affordableWorkers(cpus, fd + 1L, kEpollDescriptorsPerWorker);
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.push_back(std::make_unique<Worker>());
    } catch (const std::system_error& e) {
      failure = e.code().message();
      break;
    }
  }
  if (count == 0) failure = std::system_category().message(EMFILE);
  if (workers.empty()) {
    close(fd);
    return {what + ": " + failure, 0};
  }
  shared.workers = workers;

  Acceptor acceptor(workers[0]->context.get_executor());
  error_code ec;
  acceptor.assign(shared.protocol, fd, ec);
  if (ec) {
    close(fd);
    return {what + ": " + ec.message(), 0};
  }
  asio::co_spawn(workers[0]->context.get_executor(), acceptLoop(acceptor, shared), asio::detached);
  if (signals.fd() >= 0) {
    asio::co_spawn(workers[0]->context.get_executor(), stopOnSignal(acceptor, shared, signals),
                   asio::detached);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers.size(); ++i) {
    threads.emplace_back([&worker = *workers[i]] { worker.context.run(); });
  }
  workers[0]->context.run();
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(shared.mutex);
  if (shared.stopped.failure.empty() && shared.stopped.signal == 0) {
    shared.stopped.failure = "serving stopped";
  }
  return shared.stopped;
}

}  // namespace server
