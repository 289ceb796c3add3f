// The seam below the epoll transport: the socket calls a connection makes and the event loop's
// services it and the accept loop use, as a static interface (a template parameter, checked by
// the concepts below). The transport's decisions (epoll/connection.h, epoll/accept.h) sit above
// it; the event loop and the kernel below. The Asio implementation (epoll/asio.h) is the only
// one in the release binary, and costs nothing on the request path; a deterministic simulated
// one (tests/sim/) reorders readiness, shortens reads and sends, fails them and fires timers on
// a simulated clock.
//
// Every call is made on the thread of the event loop its object belongs to. Errors are errno
// values, 0 for none. A handler is never called from within the call that started it, always
// later by the event loop, exactly once; an object's pending handlers come with ECANCELED once
// it is closed or cancelled (or with their own result, if that was queued already: a handler
// must check what it completes on before using it).
#ifndef SERVER_IO_EPOLL_SEAM_H_
#define SERVER_IO_EPOLL_SEAM_H_

#include <chrono>
#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace server::epoll {

// What a read or a send did: `bytes` moved, or `error` (EAGAIN: the socket had nothing to give,
// or no room). A read of 0 bytes with no error is the peer's end.
struct Moved {
  std::size_t bytes = 0;
  int error = 0;
};

// The handlers the seam is given. Each one is move-only and called once.
struct ErrorHandler {
  void operator()(int error);
};
struct PlainHandler {
  void operator()();
};

// A connected socket, non-blocking. read() and send() never wait; waitReadable() and
// waitWritable() call their handler (0) when the socket may have bytes or room, which may turn
// out to be none; close() cancels what waits and gives the descriptor back. A socket of the seam
// also posts handlers to its event loop and makes the timers of its connection.
template <class S>
concept Stream = requires(S& s, std::span<char> into, std::string_view data, int flags,
                          ErrorHandler h, PlainHandler p) {
  { s.read(into) } -> std::same_as<Moved>;
  { s.send(data, flags) } -> std::same_as<Moved>;  // flags as send(2) takes them (MSG_MORE)
  s.waitReadable(std::move(h));
  s.waitWritable(std::move(h));
  s.shutdownSend();
  s.close();
  { s.peerName() } -> std::same_as<std::string>;            // as accepted.h's peerName() gives it
  s.post(std::move(p));                                     // p() soon, from the event loop
  requires std::constructible_from<typename S::Timer, S&>;  // a timer on the socket's loop
};

// A one-shot timer on an event loop: wait() calls its handler (0) once `after` has passed, or
// (ECANCELED) after cancel(). Destroying it cancels what waits.
template <class T>
concept Timer = requires(T& t, std::chrono::milliseconds after, ErrorHandler h) {
  t.wait(after, std::move(h));
  t.cancel();
};

// The listening socket and its loop, for the accept loop: accept() calls its handler with the
// error, or 0 and the new connection's socket; waitSignal() calls its handler once a stop signal
// may have come, and takeSignal() takes it (0 when none has); close() ends what waits
// (ECANCELED). The loop's clock, A::Clock, is a clock type as base/clock.h has it.
template <class A>
concept Acceptor = requires(A& a, ErrorHandler h) {
  typename A::Socket;
  { A::Clock::now() } -> std::same_as<std::chrono::steady_clock::time_point>;
  { a.takeSignal() } -> std::same_as<int>;
  { a.watchesSignals() } -> std::same_as<bool>;
  requires std::constructible_from<typename A::Timer, A&>;  // a timer on the listener's loop
  a.close();
  a.waitSignal(std::move(h));
};

}  // namespace server::epoll

#endif  // SERVER_IO_EPOLL_SEAM_H_
