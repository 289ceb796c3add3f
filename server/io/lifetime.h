// The lifetime of a connection, one idiom on both transports: a connection is freed only when the
// last thing that holds it lets go.
//
// Whatever stores a connection's address is a holder, and every holder is a Hold: an operation in
// flight (a read, a send, a wait, a timer, carried through the kernel or the event loop), a place
// on a list (reads waiting for a buffer, the batch's order of sends), and the code that handles
// one of its events, for as long as it runs. A Hold is counted, moved, never copied. Closing a
// connection (Held::close) says that nothing new will be started on it; what is in flight then
// still completes on the open object, and the Hold that lets go last deletes it.
//
// So a connection exists exactly while something holds it, and these hold in a checked build
// (base/check.h):
//   - the last Hold never lets go of a connection that is still open: one that nothing holds and
//     that has not closed could never be served again (a connection waiting forever);
//   - a connection is deleted only by its last Hold, never with holds outstanding;
//   - nothing is done through a Hold that has been moved from or let go.
//
// A connection type T derives from Held<T> and is made with Hold<T>::make, which returns the
// first Hold. A connection and all of its Holds belong to one thread.
#ifndef SERVER_IO_LIFETIME_H_
#define SERVER_IO_LIFETIME_H_

#include <cstdint>
#include <utility>

#include "base/check.h"

namespace server {

template <class T>
class Hold;

template <class T>
class Held {
 public:
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  bool closed() const { return closed_; }
  // How many Holds there are, counting those that travel with a request.
  int holds() const { return holds_; }

  // Nothing new is started on the connection from now on; its last Hold deletes it.
  void close() { closed_ = true; }

 protected:
  Held() = default;
  ~Held() { TICTACTOE_CHECK(holds_ == 0 && closed_); }

 private:
  friend class Hold<T>;
  int holds_ = 0;
  bool closed_ = false;
};

template <class T>
class Hold {
 public:
  // Holds nothing (a link with no connection at its end).
  Hold() = default;

  // A new connection, and its first Hold.
  template <class... Args>
  static Hold make(Args&&... args) {
    return Hold(*new T(std::forward<Args>(args)...));
  }

  explicit Hold(T& c) : c_(&c) { ++base(c).holds_; }
  Hold(Hold&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      reset();
      c_ = std::exchange(other.c_, nullptr);
    }
    return *this;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { reset(); }

  T& operator*() const {
    TICTACTOE_CHECK(c_ != nullptr);
    return *c_;
  }
  T* operator->() const {
    TICTACTOE_CHECK(c_ != nullptr);
    return c_;
  }
  explicit operator bool() const { return c_ != nullptr; }

  // The connection's address, to travel with a request through the kernel: the count stays
  // taken until adopt() makes it a Hold again, when the request's last completion comes.
  T* release() && {
    TICTACTOE_CHECK(c_ != nullptr);
    return std::exchange(c_, nullptr);
  }
  static Hold adopt(T* c) {
    TICTACTOE_CHECK(c != nullptr && base(*c).holds_ > 0);
    return Hold(c, kAdopted);
  }

  // Lets go now; deletes the connection if this was its last Hold.
  void reset() {
    T* c = std::exchange(c_, nullptr);
    if (c == nullptr) return;
    Held<T>& h = base(*c);
    TICTACTOE_CHECK(h.holds_ > 0);
    if (--h.holds_ > 0) return;
    TICTACTOE_CHECK(h.closed_);  // else nothing could ever serve it again
    destroy(c);
  }

 private:
  enum Adopted { kAdopted };
  Hold(T* c, Adopted) : c_(c) {}
  static Held<T>& base(T& c) { return static_cast<Held<T>&>(c); }
  // Out of line, so that letting go of a Hold that is not the last costs a decrement where it
  // happens.
  [[gnu::noinline]] static void destroy(T* c) { delete c; }

  T* c_ = nullptr;
};

}  // namespace server

#endif  // SERVER_IO_LIFETIME_H_
