// What accepting does when it fails, whichever transport runs it: a temporary failure (out of
// descriptors, a connection aborted before it was accepted) is logged and retried after a delay
// that doubles from 5 ms to 1 s while accepting keeps failing; one good accept after a delay
// brings it back to 5 ms. Any other failure ends serving.
//
// One back-off serves every thread that accepts on the same socket: while a delay is under way,
// a failure on another thread waits out the same delay, without a line of its own, so the log
// holds one line per delay however many threads accept.
#ifndef SERVER_IO_ACCEPT_BACKOFF_H_
#define SERVER_IO_ACCEPT_BACKOFF_H_

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace server {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether accepting failed with system error `err` for the moment only.
  static bool isTemporary(int err);

  // Accepting failed with the temporary `err` at `now`: returns how long to wait before
  // accepting again. Unless a delay is under way, the delay doubles and is logged as
  // "http: Accept error: accept: <why>; retrying in <delay>"; within one, what is left of it.
  std::chrono::milliseconds failed(int err, Clock::time_point now = Clock::now());

  // Accepting succeeded (at `now`). Within a delay the back-off stands: such a success came
  // from another thread's accept, taken before that failure was seen.
  // Reads the time of clock C (base/clock.h) only within a delay.
  template <class C = base::RealClock>
  void succeeded() {
    if (failing_.load(std::memory_order_relaxed)) resetAfterDelay(C::now());
  }
  void succeeded(Clock::time_point now) {
    if (failing_.load(std::memory_order_relaxed)) resetAfterDelay(now);
  }

 private:
  void resetAfterDelay(Clock::time_point now);

  std::atomic<bool> failing_{false};  // a delay has been set since the last success
  std::mutex mutex_;                  // guards the delay, taken by any accepting thread
  std::chrono::milliseconds delay_{0};
  Clock::time_point until_{};  // the end of the delay last set
};

}  // namespace server

#endif  // SERVER_IO_ACCEPT_BACKOFF_H_
