// The epoll transport's seam (epoll/seam.h) on the real kernel, through Asio: a socket, a timer
// and the listener, each on one worker's event loop (an io_context run by one thread), whose
// thread alone may call them.
//
// Reads and sends are the system calls themselves, non-blocking by their flags (MSG_DONTWAIT),
// so that an accepted socket needs no call to make it so; Asio serves the waits, the posted
// handlers and the timers. Everything here is inline: the request path pays for no layer.
#ifndef SERVER_IO_EPOLL_ASIO_H_
#define SERVER_IO_EPOLL_ASIO_H_

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "server/io/accepted.h"
#include "server/io/epoll/seam.h"
#include "server/io/stop.h"

namespace server::epoll {

// The plain executor of one event loop, rather than the type-erased default: every socket and
// pending operation of a connection is smaller for it.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// The handler `h` of the seam (called with an errno value) as Asio calls it. Asio's errors on
// sockets, descriptors and timers are the system's own.
template <class H>
auto withErrno(H h) {
  return
      [h = std::move(h)](const boost::system::error_code& ec, auto&&...) mutable { h(ec.value()); };
}

class AsioTimer {
 public:
  explicit AsioTimer(const Executor& loop) : timer_(loop) {}
  template <class S>
  requires requires(S& s) { s.executor(); }
  explicit AsioTimer(S& owner) : timer_(owner.executor()) {}

  template <class H>
  void wait(std::chrono::milliseconds after, H h) {
    timer_.expires_after(after);
    timer_.async_wait(withErrno(std::move(h)));
  }
  void cancel() { timer_.cancel(); }

 private:
  boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                    boost::asio::wait_traits<std::chrono::steady_clock>, Executor>
      timer_;
};

class AsioStream {
 public:
  using Timer = AsioTimer;

  explicit AsioStream(Socket socket) : socket_(std::move(socket)) {}

  Moved read(std::span<char> into) {
    const ssize_t n = ::recv(fd(), into.data(), into.size(), MSG_DONTWAIT);
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    return {0, errno};
  }
  // Never raises SIGPIPE; a send the signal interrupted is sent again.
  Moved send(std::string_view data, int flags) {
    for (;;) {
      const ssize_t n = ::send(fd(), data.data(), data.size(), flags | MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return {static_cast<std::size_t>(n), 0};
      if (errno != EINTR) return {0, errno};
    }
  }
  template <class H>
  void waitReadable(H h) {
    socket_.async_wait(Socket::wait_read, withErrno(std::move(h)));
  }
  template <class H>
  void waitWritable(H h) {
    socket_.async_wait(Socket::wait_write, withErrno(std::move(h)));
  }
  void shutdownSend() { ::shutdown(fd(), SHUT_WR); }
  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  std::string peerName() { return server::peerName(fd()); }
  template <class H>
  void post(H h) {
    boost::asio::post(socket_.get_executor(), std::move(h));
  }
  Executor executor() { return socket_.get_executor(); }

 private:
  int fd() { return socket_.native_handle(); }

  Socket socket_;
};

// The listening socket, and the stop signals' descriptor (StopSignals, or -1 for none).
class AsioAcceptor {
 public:
  using Socket = epoll::Socket;
  using Timer = AsioTimer;
  using Clock = base::RealClock;

  AsioAcceptor(const Executor& loop, int signals) : acceptor_(loop), signals_(signals) {}

  // False, with `why`, when `fd` cannot serve as the listener.
  bool assign(boost::asio::ip::tcp protocol, int fd, std::string& why) {
    boost::system::error_code ec;
    acceptor_.assign(protocol, fd, ec);
    if (ec) why = ec.message();
    return !ec;
  }

  template <class H>
  void accept(H h) {
    acceptor_.async_accept(
        [h = std::move(h)](const boost::system::error_code& ec, Socket socket) mutable {
          h(ec.value(), std::move(socket));
        });
  }
  void close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  bool watchesSignals() const { return signals_ >= 0; }
  template <class H>
  void waitSignal(H h) {
    watched_.emplace(acceptor_.get_executor(), ::dup(signals_));
    watched_->async_wait(Descriptor::wait_read, withErrno(std::move(h)));
  }
  // The stop signal that came, or 0 when none is waiting.
  int takeSignal() { return takeStopSignal(signals_); }
  Executor executor() { return acceptor_.get_executor(); }

 private:
  using Descriptor = boost::asio::posix::basic_stream_descriptor<Executor>;

  boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor> acceptor_;
  int signals_;
  std::optional<Descriptor> watched_;
};

static_assert(Stream<AsioStream>);
static_assert(Timer<AsioTimer>);
static_assert(Acceptor<AsioAcceptor>);

}  // namespace server::epoll

#endif  // SERVER_IO_EPOLL_ASIO_H_
