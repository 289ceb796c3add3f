#include "server/io/epoll_connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "server/http/session.h"
#include "server/io/accepted.h"
#include "server/limits.h"

namespace server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

// The options of every accepted socket, and non-blocking operations. False when the socket
// refuses any of them.
bool configure(Socket& socket) {
  if (!configureAccepted(socket.native_handle())) return false;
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
  return buffer;
}

// A connection. It owns itself: serveConnection() makes it, and it deletes itself in finish()
// once its socket is closed and none of its operations is pending. Every asynchronous operation
// it starts goes through pending(), which counts it until its handler runs; a handler that runs
// after the close only calls finish() again, and the last one deletes the object. So no handler
// ever runs on a deleted connection, however many are pending when the socket closes.
class Connection {
 public:
  Connection(Socket socket, std::span<const Route> routes, ConnectionCount& count)
      : socket_(std::move(socket)),
        session_(routes, peerName(socket_.native_handle())),
        count_(count) {
    count_.started();
  }
  ~Connection() { count_.ended(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    if (!configure(socket_)) return finish();
    readReady();
  }

 private:
  enum class After { kRead, kLinger, kClose };

  // The handler `f` of an operation about to start, counted as pending until it runs, and run
  // only while the connection is open.
  template <class F>
  auto pending(F f) {
    ++pending_;
    return [this, f = std::move(f)](auto&&... args) mutable {
      --pending_;
      if (closed_) return finish();
      f(std::forward<decltype(args)>(args)...);
    };
  }

  // Reads until the socket is empty, answering as it goes; yields to other connections now and
  // then.
  void readReady() {
    std::string& in = inputBuffer();
    for (int turn = 0; turn < kTurnsBeforeYielding; ++turn) {
      std::size_t n = 0;
      if (!session_.paused()) {  // else the requests already received come first
        error_code ec;
        n = socket_.read_some(asio::buffer(in), ec);
        if (ec == asio::error::would_block) return waitReadable();
        if (ec == asio::error::eof) return ended();
        if (ec) return failed("read", ec);
      }
      if (!handle(n)) return;
      // A short read emptied the socket: the read that would only say "empty" is skipped.
      if (!session_.paused() && n < in.size()) return waitReadable();
    }
    asio::post(socket_.get_executor(), pending([this] { readReady(); }));
  }

  // Waits until the socket has bytes. Only called once a read came back short, so that the
  // socket is known to be empty: the wait asks the event loop alone, with no read that could
  // only say "empty" (an edge that came since the last read wakes it at once), and an idle
  // connection holds no buffer.
  void waitReadable() {
    socket_.async_wait(Socket::wait_read, pending([this](const error_code& ec) {
                         if (ec) return failed("read", ec);
                         readReady();
                       }));
  }

  // Hands the first `n` bytes of the input buffer to the session and sends its answers. Returns
  // true when the connection reads on; otherwise it has moved on to sending, closing or its end.
  bool handle(std::size_t n) {
    std::string& answers = outputBuffer();
    answers.clear();
    const bool keep = session_.receive(std::string_view(inputBuffer().data(), n), answers);
    const bool sent = answers.empty() || sendNow(answers, keep ? After::kRead : After::kLinger);
    if (answers.capacity() > kKeptOutputBytes) std::string().swap(answers);
    if (!sent) return false;
    if (!keep) {
      linger();
      return false;
    }
    return true;
  }

  // The peer has closed its side: a last answer, if any, then the end.
  void ended() {
    std::string& answers = outputBuffer();
    answers.clear();
    session_.receiveEof(answers);
    if (answers.empty() || sendNow(answers, After::kClose)) finish();
  }

  // Reading or writing failed (a reset): the session is told, and the connection ends.
  void failed(const char* what, const error_code& ec) {
    session_.receiveError(std::string(what) + ": " + ec.message());
    finish();
  }

  // Sends `data` if the socket takes it whole and returns true; otherwise keeps the rest, sends
  // it when there is room, carries on as `after` says, and returns false.
  bool sendNow(std::string_view data, After after) {
    error_code ec;
    const std::size_t sent = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (!ec && sent == data.size()) return true;
    if (ec && ec != asio::error::would_block) {
      failed("write", ec);
      return false;
    }
    // The worker's buffer is reused meanwhile.
    unsent_ = std::make_unique<std::string>(data.substr(ec ? 0 : sent));
    asio::async_write(socket_, asio::buffer(*unsent_),
                      pending([this, after](const error_code& error, std::size_t) {
                        unsent_.reset();
                        if (error) return failed("write", error);
                        if (after == After::kRead) return readReady();
                        if (after == After::kLinger) return linger();
                        finish();
                      }));
    return false;
  }

  // After the last answer: stop sending, and read what the peer still sends (within bounds, for
  // at most kLingerTime) so that closing does not reset the connection before the peer has read
  // the answer.
  void linger() {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    ending_ = std::make_unique<Ending>(socket_.get_executor());
    ending_->timer.async_wait(pending([this](const error_code&) { finish(); }));
    drain();
  }

  void drain() {
    thread_local std::string scratch(kReadChunk, '\0');
    for (;;) {
      error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::would_block) break;
      ending_->dropped += n;
      if (ec || ending_->dropped > kMaxDrainBytes) return finish();
    }
    socket_.async_wait(Socket::wait_read, pending([this](const error_code& ec) {
                         if (ec) return finish();
                         drain();
                       }));
  }

  // Closes the socket, which cancels what is pending; deletes the connection once nothing is.
  void finish() {
    if (!closed_) {
      closed_ = true;
      error_code ec;
      socket_.close(ec);
      if (ending_) ending_->timer.cancel();
    }
    if (pending_ == 0) delete this;
  }

  static constexpr int kTurnsBeforeYielding = 16;

  Socket socket_;
  Session session_;
  ConnectionCount& count_;
  // What only some connections need, made when needed so that an idle one is small: the part
  // of an answer the socket did not take at once, and the state of the last moments.
  struct Ending {
    explicit Ending(const Executor& executor) : timer(executor, kLingerTime) {}
    Timer timer;
    std::size_t dropped = 0;  // bytes read and dropped while lingering
  };
  std::unique_ptr<std::string> unsent_;
  std::unique_ptr<Ending> ending_;
  int pending_ = 0;
  bool closed_ = false;
};

}  // namespace

void serveConnection(Socket socket, std::span<const Route> routes, ConnectionCount& count) {
  (new Connection(std::move(socket), routes, count))->start();
}

}  // namespace server
