// One TCP connection of the epoll transport, on one worker's event loop, above the seam
// (epoll/seam.h): the real socket in the release binary (serveConnection), a simulated one in
// the simulator.
//
// The connection only moves bytes: what the socket gives goes to the Conversation, and it does
// what the Conversation says next. Reading and writing never block; an idle connection holds
// its socket, its Conversation and one pending wait for bytes: no buffer and no thread.
//
// Each connection lives on the thread of the event loop its socket belongs to, and is never
// touched from another. Beside its own members it uses the two buffers of its thread
// (inputBuffer() and outputBuffer() below, thread_local): what a read gives and what the
// conversation answers go there, and no connection keeps them across a wait (what the socket
// does not take at once is copied to the connection's own Unsent). Per thread, so that an
// idle connection holds no buffer; the input buffer is made on the thread's first read and
// kept until the thread ends, the output buffer given back when an answer grew it past
// kKeptOutputBytes.
#ifndef SERVER_IO_EPOLL_CONNECTION_H_
#define SERVER_IO_EPOLL_CONNECTION_H_

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/http/http.h"
#include "server/io/connection_count.h"
#include "server/io/conversation.h"
#include "server/io/epoll/asio.h"
#include "server/io/epoll/seam.h"
#include "server/io/lifetime.h"
#include "server/limits.h"

namespace server::epoll {

// Serves `socket` with `routes` (which must outlive it) until either side closes, on the thread
// that runs the socket's event loop, which must be the calling thread. `count` has counted the
// connection in already, and must outlive it.
void serveConnection(Socket socket, std::span<const Route> routes, ConnectionCount& count);

// The worker's buffers, shared by the connections of its thread: each is used only between two
// waits, never across one.
inline std::string& inputBuffer() {
  thread_local std::string buffer(kReadChunk, '\0');
  return buffer;
}
inline std::string& outputBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

// A connection, held as lifetime.h says: every operation it starts carries a Hold in its
// handler, and the code handling an event runs inside that handler, so under its Hold. A
// handler that comes after the close (cancelled, or queued already) does nothing but let go,
// and the Hold that lets go last deletes the connection: however many operations are pending
// when the socket closes, none completes on a deleted connection, and nothing else stores the
// connection's address. Made by Hold<Connection>::make, then start()ed.
template <Stream S>
class Connection : public Held<Connection<S>> {
 public:
  Connection(S socket, std::span<const Route> routes, ConnectionCount& count)
      : socket_(std::move(socket)), conversation_(routes, socket_.peerName()), count_(count) {
    count_.started();
  }
  ~Connection() { count_.ended(); }

  void start() { readReady(); }

 private:
  using Step = Conversation::Step;

  // The handler of an operation about to start: it holds the connection until it has run, and
  // calls `Member` only while the connection is open. One that the event loop destroys without
  // running it (serving has ended, and the loop with it) closes the connection as it lets go:
  // nothing could serve it any more.
  template <auto Member>
  class Handler {
   public:
    explicit Handler(Connection& c) : self_(c) {}
    Handler(Handler&&) noexcept = default;
    Handler& operator=(Handler&&) noexcept = default;
    ~Handler() {
      if (self_) self_->close();
    }
    template <class... Result>
    void operator()(Result... result) {
      const Hold<Connection> self = std::move(self_);
      if (!self->closed()) ((*self).*Member)(result...);
    }

   private:
    Hold<Connection> self_;
  };
  template <auto Member>
  Handler<Member> held() {
    return Handler<Member>(*this);
  }

  // Reads until the socket is empty, doing what the conversation says after each read; yields
  // to other connections now and then.
  void readReady() {
    std::string& in = inputBuffer();
    for (int turn = 0; turn < kTurnsBeforeYielding; ++turn) {
      const Moved got = socket_.read(std::span(in.data(), in.size()));
      if (got.error == EAGAIN) return waitReadable();
      std::string& out = outputBuffer();
      const Step step = got.error        ? conversation_.failed(why("read: ", got.error))
                        : got.bytes == 0 ? conversation_.ended(out)
                                         : conversation_.received({in.data(), got.bytes}, out);
      const bool readOn = perform(step, out);
      if (out.capacity() > kKeptOutputBytes) std::string().swap(out);
      if (!readOn) return;
      // A short read emptied the socket: the read that would only say "empty" is skipped.
      if (got.bytes < in.size()) return waitReadable();
    }
    socket_.post(held<&Connection::readReady>());
  }

  // Waits until the socket has bytes. Only called once a read came back short, so that the
  // socket is known to be empty: the wait asks the event loop alone, with no read that could
  // only say "empty" (an edge that came since the last read wakes it at once), and an idle
  // connection holds no buffer.
  void waitReadable() { socket_.waitReadable(held<&Connection::readable>()); }
  void readable(int error) {
    if (error == 0) return readReady();
    std::string& out = outputBuffer();
    perform(conversation_.failed(why("read: ", error)), out);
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
  // it as room comes, carries on as the conversation says, and returns false.
  bool sendNow(std::string_view data) {
    const Moved sent = socket_.send(data, sendFlags());
    if (sent.error == 0 && sent.bytes == data.size()) return true;
    if (sent.error != 0 && sent.error != EAGAIN) {
      std::string& out = outputBuffer();
      perform(conversation_.failed(why("write: ", sent.error)), out);
      return false;
    }
    // The worker's buffer is reused meanwhile.
    unsent_ = std::make_unique<Unsent>(std::string(data.substr(sent.bytes)));
    socket_.waitWritable(held<&Connection::writable>());
    return false;
  }
  void writable(int error) {
    if (error == 0) {
      const std::string_view rest = std::string_view(unsent_->bytes).substr(unsent_->from);
      const Moved sent = socket_.send(rest, sendFlags());
      if (sent.error == EAGAIN || (sent.error == 0 && sent.bytes < rest.size())) {
        unsent_->from += sent.bytes;
        return socket_.waitWritable(held<&Connection::writable>());
      }
      error = sent.error;
    }
    unsent_.reset();
    std::string& out = outputBuffer();
    const Step step = error ? conversation_.failed(why("write: ", error)) : conversation_.sent(out);
    if (perform(step, out)) readReady();
  }
  // The connection's last answers are held back (MSG_MORE) until its sending side is shut just
  // after (linger or finish), so that they leave in one segment with the end.
  int sendFlags() const { return conversation_.endsAfterSend() ? MSG_MORE : 0; }

  // The conversation's linger: the sending side shut, and the end of the connection set for
  // kLingerTime from now; reading goes on meanwhile.
  void linger() {
    socket_.shutdownSend();
    lingerEnd_ = std::make_unique<typename S::Timer>(socket_);
    lingerEnd_->wait(kLingerTime, held<&Connection::lingered>());
  }
  void lingered(int) { finish(); }

  // Closes the socket, which cancels what is pending; the handlers then let go, and the last
  // Hold deletes the connection.
  void finish() {
    this->close();
    socket_.close();
    if (lingerEnd_) lingerEnd_->cancel();
  }

  static std::string why(std::string_view what, int error) {
    return std::string(what) + std::system_category().message(error);
  }

  static constexpr int kTurnsBeforeYielding = 16;

  // The part of an answer the socket did not take at once, from `from` on.
  struct Unsent {
    explicit Unsent(std::string b) : bytes(std::move(b)) {}
    std::string bytes;
    std::size_t from = 0;
  };

  S socket_;
  Conversation conversation_;
  ConnectionCount& count_;
  // What only some connections need, made when needed so that an idle one is small.
  std::unique_ptr<Unsent> unsent_;
  std::unique_ptr<typename S::Timer> lingerEnd_;
};

}  // namespace server::epoll

#endif  // SERVER_IO_EPOLL_CONNECTION_H_
