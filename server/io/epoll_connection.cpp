#include "server/io/epoll_connection.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "server/io/accepted.h"
#include "server/io/conversation.h"
#include "server/io/lifetime.h"
#include "server/limits.h"

namespace server::epoll {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Step = Conversation::Step;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

// Non-blocking operations (the socket's options came with it from the listener). False when the
// socket refuses them.
bool configure(Socket& socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  return !ec;
}

// The worker's buffers, shared by the connections of its thread: each is used only between
// two waits, never across one.
std::string& inputBuffer() {
  thread_local std::string buffer(kReadChunk, '\0');
  return buffer;
}
std::string& outputBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

// A connection, held as lifetime.h says: every operation it starts carries a Hold in its
// handler, and the code handling an event runs inside that handler, so under its Hold. A
// handler that comes after the close (cancelled, or queued already) does nothing but let go,
// and the Hold that lets go last deletes the connection: however many operations are pending
// when the socket closes, none completes on a deleted connection, and nothing else stores the
// connection's address.
class Connection : public Held<Connection> {
 public:
  Connection(Socket socket, std::span<const Route> routes, ConnectionCount& count)
      : socket_(std::move(socket)),
        conversation_(routes, peerName(socket_.native_handle())),
        count_(count) {
    count_.started();
  }
  ~Connection() { count_.ended(); }

  void start() {
    if (!configure(socket_)) return finish();
    readReady();
  }

 private:
  // The handler of an operation about to start: it holds the connection until it has run, and
  // runs `f` only while the connection is open.
  template <class F>
  auto held(F f) {
    return [self = Hold<Connection>(*this), f = std::move(f)](auto&&... args) mutable {
      if (self->closed()) return;
      f(std::forward<decltype(args)>(args)...);
    };
  }

  // Reads until the socket is empty, doing what the conversation says after each read; yields
  // to other connections now and then.
  void readReady() {
    std::string& in = inputBuffer();
    for (int turn = 0; turn < kTurnsBeforeYielding; ++turn) {
      error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(in), ec);
      if (ec == asio::error::would_block) return waitReadable();
      std::string& out = outputBuffer();
      const Step step = ec == asio::error::eof ? conversation_.ended(out)
                        : ec                   ? conversation_.failed("read: " + ec.message())
                             : conversation_.received(std::string_view(in.data(), n), out);
      const bool readOn = perform(step, out);
      if (out.capacity() > kKeptOutputBytes) std::string().swap(out);
      if (!readOn) return;
      // A short read emptied the socket: the read that would only say "empty" is skipped.
      if (n < in.size()) return waitReadable();
    }
    asio::post(socket_.get_executor(), held([this] { readReady(); }));
  }

  // Waits until the socket has bytes. Only called once a read came back short, so that the
  // socket is known to be empty: the wait asks the event loop alone, with no read that could
  // only say "empty" (an edge that came since the last read wakes it at once), and an idle
  // connection holds no buffer.
  void waitReadable() {
    socket_.async_wait(Socket::wait_read, held([this](const error_code& ec) {
                         if (ec) {
                           std::string& out = outputBuffer();
                           perform(conversation_.failed("read: " + ec.message()), out);
                           return;
                         }
                         readReady();
                       }));
  }

  // Does what the conversation said; returns true when the connection reads on at once, false
  // when it waits for a send, or has closed.
  bool perform(Step step, std::string& out) {
    for (;;) {
      switch (step) {
        case Step::kRead:
          return true;
        case Step::kSend:
          if (!sendNow(out)) return false;
          step = conversation_.sent(out);
          continue;
        case Step::kLinger:
          linger();
          return true;
        case Step::kClose:
          finish();
          return false;
      }
    }
  }

  // Sends `data` if the socket takes it whole and returns true; otherwise keeps the rest, sends
  // it when there is room, carries on as the conversation says, and returns false. The
  // connection's last answers are held back (MSG_MORE) until its sending side is shut just after
  // (linger or finish), so that they leave in one segment with the end.
  bool sendNow(std::string_view data) {
    error_code ec;
    const auto flags = conversation_.endsAfterSend() ? MSG_MORE : 0;
    const std::size_t sent = socket_.send(asio::buffer(data.data(), data.size()), flags, ec);
    if (!ec && sent == data.size()) return true;
    if (ec && ec != asio::error::would_block) {
      std::string& out = outputBuffer();
      perform(conversation_.failed("write: " + ec.message()), out);
      return false;
    }
    // The worker's buffer is reused meanwhile.
    unsent_ = std::make_unique<std::string>(data.substr(ec ? 0 : sent));
    asio::async_write(
        socket_, asio::buffer(*unsent_), held([this](const error_code& error, std::size_t) {
          unsent_.reset();
          std::string& out = outputBuffer();
          const Step step =
              error ? conversation_.failed("write: " + error.message()) : conversation_.sent(out);
          if (perform(step, out)) readReady();
        }));
    return false;
  }

  // The conversation's linger: the sending side shut, and the end of the connection set for
  // kLingerTime from now; reading goes on meanwhile.
  void linger() {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    lingerEnd_ = std::make_unique<Timer>(socket_.get_executor(), kLingerTime);
    lingerEnd_->async_wait(held([this](const error_code&) { finish(); }));
  }

  // Closes the socket, which cancels what is pending; the handlers then let go, and the last
  // Hold deletes the connection.
  void finish() {
    if (closed()) return;
    close();
    error_code ec;
    socket_.close(ec);
    if (lingerEnd_) lingerEnd_->cancel();
  }

  static constexpr int kTurnsBeforeYielding = 16;

  Socket socket_;
  Conversation conversation_;
  ConnectionCount& count_;
  // What only some connections need, made when needed so that an idle one is small: the part
  // of an answer the socket did not take at once, and the end of a linger.
  std::unique_ptr<std::string> unsent_;
  std::unique_ptr<Timer> lingerEnd_;
};

}  // namespace

void serveConnection(Socket socket, std::span<const Route> routes, ConnectionCount& count) {
  Hold<Connection>::make(std::move(socket), routes, count)->start();
}

}  // namespace server::epoll
