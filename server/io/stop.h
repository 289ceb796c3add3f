// How serving ends on a stop signal, the same under both transports.
//
// SIGTERM and SIGINT are taken by the server rather than left to kill it at once: it stops
// accepting and closes its listening socket first, so that the port is free as soon as the
// process is gone; then it lets the answers already under way go out, for at most
// kStopGraceTime; then the process ends killed by the same signal (dieBy), so that a
// supervisor sees what it would have seen without the grace. A second signal during the grace
// ends it at once.
#ifndef SERVER_IO_STOP_H_
#define SERVER_IO_STOP_H_

#include <chrono>
#include <string>

#include "base/unique_fd.h"
#include "server/limits.h"

namespace server {

// How serving ended: accepting failed for good (`failure`), or a stop signal came (`signal`).
struct Stopped {
  std::string failure;
  int signal = 0;
};

// The stop signals as a descriptor that becomes readable when one comes. The constructor blocks
// them on the calling thread, so that every thread it starts afterwards inherits the block and
// none of them is killed by the signal; they stay blocked when it goes (a caller that ends with
// dieBy() unblocks them there).
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signalfd, or -1 when it could not be made (serving then goes on without a grace: the
  // signals are left as they were).
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// The grace after a stop signal: over once no connection is left, or kStopGraceTime after the
// signal.
class StopGrace {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  StopGrace() : StopGrace(std::chrono::steady_clock::now()) {}
  // A grace that began at `now`, read from another clock (base/clock.h).
  explicit StopGrace(time_point now) : by_(now + kStopGraceTime) {}
  bool over(int liveConnections) const {
    return over(liveConnections, std::chrono::steady_clock::now());
  }
  bool over(int liveConnections, time_point now) const {
    return liveConnections == 0 || now >= by_;
  }

 private:
  std::chrono::steady_clock::time_point by_;
};

// The stop signal that came on the descriptor `signals` (StopSignals::fd()), or 0 when none is
// waiting.
int takeStopSignal(int signals);

// Ends the process killed by `signal`, as its default action does.
[[noreturn]] void dieBy(int signal);

}  // namespace server

#endif  // SERVER_IO_STOP_H_
