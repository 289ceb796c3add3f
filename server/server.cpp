#include "server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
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
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string peerText(const tcp::socket& socket) {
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

void configure(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1, period = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  error_code ec;
  socket.non_blocking(true, ec);
}

// Sends `data` whole: straight away when the socket takes it, else waiting for room.
asio::awaitable<bool> sendAll(tcp::socket& socket, std::string_view data) {
  error_code ec;
  const std::size_t sent = socket.write_some(asio::buffer(data.data(), data.size()), ec);
  if (!ec && sent == data.size()) co_return true;
  if (ec && ec != asio::error::would_block) co_return false;
  std::string rest(data.substr(ec ? 0 : sent));  // the shared buffer is reused meanwhile
  auto [error, n] = co_await asio::async_write(socket, asio::buffer(rest), kUseTuple);
  co_return !error;
}

// After the last answer: stop sending, and read what the peer still sends (within bounds) so
// that closing does not reset the connection before the peer has read the answer.
asio::awaitable<void> closeGently(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(socket.get_executor(), 1s);
  thread_local std::string scratch(kReadChunk, '\0');
  std::size_t dropped = 0;
  while (!ec && dropped < kMaxDrainBytes) {
    const std::size_t n = socket.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block) {
      auto result = co_await (socket.async_wait(tcp::socket::wait_read, kUseTuple) ||
                              deadline.async_wait(kUseTuple));
      if (result.index() == 1) break;
      ec = {};
      continue;
    }
    dropped += n;
  }
  socket.close(ec);
}

asio::awaitable<void> serveConnection(tcp::socket socket, std::span<const Route> routes) {
  configure(socket);
  Session session(routes, peerText(socket));
  thread_local std::string in(kReadChunk, '\0');
  thread_local std::string out;
  for (;;) {
    error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(in), ec);
    if (ec == asio::error::would_block) {
      // Only wait right after the socket said it is empty, so no readiness is missed.
      auto [error] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
      if (error) break;
      continue;
    }
    out.clear();
    if (ec == asio::error::eof) {
      session.receiveEof(out);
      if (!out.empty()) co_await sendAll(socket, out);
      break;
    }
    if (ec) break;
    const bool keep = session.receive(std::string_view(in.data(), n), out);
    if (!out.empty() && !co_await sendAll(socket, out)) break;
    if (!keep) {
      co_await closeGently(socket);
      co_return;
    }
  }
  error_code ignored;
  socket.close(ignored);
}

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
  std::vector<asio::io_context*> contexts;

  void fail(std::string why) {
    std::lock_guard lock(mutex);
    if (failure.empty()) failure = std::move(why);
    for (asio::io_context* c : contexts) c->stop();
  }
};

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::span<const Route> routes,
                                 Shared& shared) {
  constexpr std::chrono::milliseconds kFirstDelay{5}, kMaxDelay{1000};
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acceptor.get_executor());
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
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), routes),
                   asio::detached);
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

  const unsigned workers = allowedCpus();
  Shared shared;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (unsigned i = 0; i < workers; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    shared.contexts.push_back(contexts.back().get());
    auto acceptor = std::make_unique<tcp::acceptor>(*contexts.back());
    const int own = i == 0 ? fd : dup(fd);
    error_code ec;
    acceptor->assign(protocol, own, ec);
    if (ec) return "listen: " + ec.message();
    asio::co_spawn(*contexts.back(), acceptLoop(*acceptor, routes, shared), asio::detached);
    acceptors.push_back(std::move(acceptor));
  }
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&, i] { contexts[i]->run(); });
  contexts[0]->run();
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(shared.mutex);
  return shared.failure.empty() ? std::string("serving stopped") : shared.failure;
}

}  // namespace server
