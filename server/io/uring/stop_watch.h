// The stop signals on the io_uring transport, watched on the first worker: the first makes
// every worker stop accepting and ends serving once the grace is over (stop.h); a second ends
// it at once. Part of Worker (worker.h), on the first worker's thread.
#ifndef SERVER_IO_URING_STOP_WATCH_H_
#define SERVER_IO_URING_STOP_WATCH_H_

#include <sys/signalfd.h>

#include <optional>

#include "server/io/stop.h"
#include "server/io/uring/worker.h"

namespace server::uring {

template <class K>
class StopWatch {
 public:
  // `signals` is the descriptor of the stop signals (StopSignals), or -1 for none.
  StopWatch(Worker<K>& worker, int signals) : worker_(worker), signals_(signals) {}

  void start() { watch(); }

  // A stop signal: accepting ends and the listening socket closes at once (each worker's
  // accept request is cancelled first, since it holds the socket); a second signal ends serving
  // at once.
  void onSignal(int res) {
    if (res != static_cast<int>(sizeof signal_)) return;  // the signals are left as they are
    const int signal = static_cast<int>(signal_.ssi_signo);
    if (grace_) return worker_.endServing({{}, signal});
    grace_.emplace(K::Clock::now());
    stopSignal_ = signal;
    worker_.stopAccepting();
    watch();
    checkLater();
  }

  void onCheck() {
    if (grace_->over(worker_.group().live(), K::Clock::now())) {
      return worker_.endServing({{}, stopSignal_});
    }
    checkLater();
  }

 private:
  void watch() {
    if (signals_ < 0) return;
    worker_.ring().read(signals_, &signal_, sizeof signal_, kSignal);
  }
  void checkLater() {
    static const __kernel_timespec tick = timespecOf(kStopCheckInterval);
    worker_.ring().timeout(tick, kStopCheck);
  }

  Worker<K>& worker_;
  const int signals_;
  signalfd_siginfo signal_{};
  std::optional<StopGrace> grace_;  // once a stop signal came
  int stopSignal_ = 0;
};

}  // namespace server::uring

#endif  // SERVER_IO_URING_STOP_WATCH_H_
