#include "server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/address.h"
#include "server/limits.h"
#include "server/log.h"
#include "server/session.h"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using boost::system::error_code;
// The plain executor of one event loop, rather than the type-erased default: every socket,
// coroutine frame and pending operation of a connection is smaller for it.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

std::string peerText(const Socket& socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(peer.port());
  return address.to_string() + ":" + std::to_string(peer.port());
}

void configure(Socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1, period = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  error_code ec;
  socket.non_blocking(true, ec);
}

// One event loop on one thread, and how many connections it serves. A socket is only ever
// used on its worker's thread, so the event loop takes no lock around a socket's operations;
// it keeps them where other threads reach it: posting work to it, registering sockets, stop().
struct Worker {
  asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::atomic<int> connections{0};
};

// One connection: moves bytes between its socket and its Session. Driven by readiness callbacks
// on its worker's event loop, it holds only the socket, the session and, while it waits, one
// pending operation: an idle connection costs a few hundred bytes and no buffer. Reading and
// writing use the worker's shared buffers and never block. It deletes itself when done.
class Connection {
 public:
  Connection(Socket socket, std::span<const Route> routes, Worker& worker)
      : socket_(std::move(socket)), session_(routes, peerText(socket_)), worker_(worker) {}
  ~Connection() { worker_.connections.fetch_sub(1, std::memory_order_relaxed); }

  void start() {
    configure(socket_);
    readReady();
  }

 private:
  // The worker's buffers, shared by its connections: they are used only between waits.
  static std::string& in() {
    thread_local std::string buffer(kReadChunk, '\0');
    return buffer;
  }
  static std::string& out() {
    thread_local std::string buffer;
    return buffer;
  }

  // Reads until the socket is empty, answering as it goes; yields to other connections now and
  // then.
  void readReady() {
    for (int turn = 0; turn < kTurnsBeforeYielding; ++turn) {
      std::size_t n = 0;
      if (!session_.paused()) {  // else the requests already received come first
        error_code ec;
        n = socket_.read_some(asio::buffer(in()), ec);
        if (ec == asio::error::would_block) return waitReadable();
        if (ec == asio::error::eof) return ended();
        if (ec) return finish();
      }
      if (!handle(n)) return;
      // A short read emptied the socket: the read that would only say "empty" is skipped.
      if (!session_.paused() && n < in().size()) return waitReadable();
    }
    asio::post(socket_.get_executor(), [this] { readReady(); });
  }

  // Waits for bytes with a read into the connection's own small buffer: the event loop then
  // reads as soon as they come, with no call to re-arm the wait. A bigger request is read on
  // into the shared buffer.
  void waitReadable() {
    socket_.async_read_some(asio::buffer(first_), [this](const error_code& ec, std::size_t n) {
      if (ec == asio::error::eof) return ended();
      if (ec) return finish();
      std::memcpy(in().data(), first_, n);
      if (n == sizeof first_) {
        error_code more;
        n += socket_.read_some(asio::buffer(in().data() + n, in().size() - n), more);
        if (more && more != asio::error::would_block && more != asio::error::eof) return finish();
      }
      if (!handle(n)) return;
      if (session_.paused() || n == in().size()) return readReady();
      waitReadable();
    });
  }

  // Hands the first `n` bytes of in() to the session and sends its answers. Returns true when
  // the connection reads on; otherwise it has moved on to sending, closing or its end.
  bool handle(std::size_t n) {
    std::string& answers = out();
    answers.clear();
    const bool keep = session_.receive(std::string_view(in().data(), n), answers);
    if (!answers.empty() && !sendNow(answers, keep ? After::kRead : After::kLinger)) return false;
    if (!keep) {
      linger();
      return false;
    }
    return true;
  }

  // The peer has closed its side: a last answer, if any, then the end.
  void ended() {
    std::string& answers = out();
    answers.clear();
    session_.receiveEof(answers);
    send(answers, After::kClose);
  }

  enum class After { kRead, kLinger, kClose };

  // Sends `data` if the socket takes it whole and returns true; otherwise keeps the rest, sends
  // it when there is room, carries on as `after` says, and returns false.
  bool sendNow(std::string_view data, After after) {
    error_code ec;
    const std::size_t sent = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (!ec && sent == data.size()) return true;
    if (ec && ec != asio::error::would_block) {
      finish();
      return false;
    }
    pending_.assign(data.substr(ec ? 0 : sent));  // the shared buffer is reused meanwhile
    asio::async_write(socket_, asio::buffer(pending_),
                      [this, after](const error_code& error, std::size_t) {
                        std::string().swap(pending_);
                        if (error) return finish();
                        if (after == After::kRead) return readReady();
                        if (after == After::kLinger) return linger();
                        finish();
                      });
    return false;
  }

  void send(std::string_view data, After after) {
    if (data.empty() || sendNow(data, after)) finish();
  }

  // After the last answer: stop sending, and read what the peer still sends (within bounds, for
  // at most kLingerTime) so that closing does not reset the connection before the peer has read
  // the answer.
  void linger() {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    timer_ = std::make_unique<Timer>(socket_.get_executor(), kLingerTime);
    ++outstanding_;
    timer_->async_wait([this](const error_code&) {
      --outstanding_;
      finish();
    });
    drain();
  }

  void drain() {
    thread_local std::string scratch(kReadChunk, '\0');
    for (;;) {
      error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::would_block) break;
      dropped_ += n;
      if (ec || dropped_ > kMaxDrainBytes) return finish();
    }
    ++outstanding_;
    socket_.async_wait(Socket::wait_read, [this](const error_code& ec) {
      --outstanding_;
      if (ec || done_) return finish();
      drain();
    });
  }

  // Closes the socket, which cancels what is pending; the last handler to run deletes this.
  void finish() {
    if (!done_) {
      done_ = true;
      error_code ec;
      socket_.close(ec);
      if (timer_) timer_->cancel();
    }
    if (outstanding_ == 0) delete this;
  }

  static constexpr int kTurnsBeforeYielding = 16;
  static constexpr auto kLingerTime = 1s;

  static constexpr std::size_t kFirstRead = 256;  // most questions fit whole

  Socket socket_;
  Session session_;
  Worker& worker_;
  std::string pending_;
  std::unique_ptr<Timer> timer_;
  std::size_t dropped_ = 0;
  int outstanding_ = 0;
  bool done_ = false;
  char first_[kFirstRead];
};

bool isTemporary(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

std::string delayText(std::chrono::milliseconds delay) {
  if (delay >= 1s) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

struct Shared {
  std::mutex mutex;
  std::string failure;
  std::span<const std::unique_ptr<Worker>> workers;
  std::span<const Route> routes;
  tcp protocol = tcp::v6();

  void fail(std::string why) {
    std::lock_guard lock(mutex);
    if (failure.empty()) failure = std::move(why);
    for (const auto& w : workers) w->context.stop();
  }

  // The worker with the fewest connections, counting the new one in.
  Worker& leastBusy() const {
    Worker* best = workers[0].get();
    int fewest = best->connections.load(std::memory_order_relaxed);
    for (const auto& w : workers) {
      const int n = w->connections.load(std::memory_order_relaxed);
      if (n < fewest) {
        best = w.get();
        fewest = n;
      }
    }
    best->connections.fetch_add(1, std::memory_order_relaxed);
    return *best;
  }
};

// Every worker accepts from the one listening socket, and gives each connection to the worker
// that serves the fewest: accepts race between workers, and a connection stays on its worker
// for life, so this keeps the load even.
Task<void> acceptLoop(Acceptor& acceptor, Worker& self, Shared& shared) {
  constexpr std::chrono::milliseconds kFirstDelay{5}, kMaxDelay{1000};
  std::chrono::milliseconds delay{0};
  Timer timer(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) {
      if (!isTemporary(ec)) {
        shared.fail("accept: " + ec.message());
        co_return;
      }
      delay = delay.count() == 0 ? kFirstDelay : std::min(delay * 2, kMaxDelay);
      logLine("http: Accept error: accept: " + ec.message() + "; retrying in " + delayText(delay));
      timer.expires_after(delay);
      co_await timer.async_wait(kUseTuple);
      continue;
    }
    delay = std::chrono::milliseconds{0};
    Worker& target = shared.leastBusy();
    if (&target == &self) {
      (new Connection(std::move(socket), shared.routes, self))->start();
      continue;
    }
    error_code released;
    const int fd = socket.release(released);
    if (released) {
      target.connections.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    asio::post(target.context, [fd, &target, &shared] {
      error_code assigned;
      Socket moved(target.context.get_executor());
      moved.assign(shared.protocol, fd, assigned);
      if (assigned) {
        close(fd);
        target.connections.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      (new Connection(std::move(moved), shared.routes, target))->start();
    });
  }
}

}  // namespace

unsigned allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::string serve(std::string_view listenAddr, std::span<const Route> routes) {
  std::string error;
  const int fd = openListener(listenAddr, error);
  if (fd < 0) return error;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const tcp protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();

  const unsigned count = allowedCpus();
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());
  Shared shared;
  shared.workers = workers;
  shared.routes = routes;
  shared.protocol = protocol;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  for (unsigned i = 0; i < count; ++i) {
    Worker& worker = *workers[i];
    auto acceptor = std::make_unique<Acceptor>(worker.context.get_executor());
    const int own = i == 0 ? fd : dup(fd);
    error_code ec;
    acceptor->assign(protocol, own, ec);
    if (ec) return "listen: " + ec.message();
    asio::co_spawn(worker.context.get_executor(), acceptLoop(*acceptor, worker, shared),
                   asio::detached);
    acceptors.push_back(std::move(acceptor));
  }
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([&, i] { workers[i]->context.run(); });
  workers[0]->context.run();
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(shared.mutex);
  return shared.failure.empty() ? std::string("serving stopped") : shared.failure;
}

}  // namespace server
