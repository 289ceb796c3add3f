// The io_uring worker's accepting: one accept request at a time on the shared listening socket,
// a back-off when accepting fails for the moment, and the handing over of a connection to a
// less busy worker. Part of Worker (worker.h); each Acceptor on its worker's thread, the
// Listening shared by all of them.
//
// The kernel wakes one waiting accept per connection, and a request that has taken one waits
// again behind the others, so connections spread over the workers as they arrive, each worker
// taking its own without the others' help. (A multishot accept per worker would keep its place
// at the head of the socket's queue and take nearly all of them; one worker accepting and
// handing connections to the others made it the bottleneck of a connection per request.) A
// connection is served where it was accepted unless another worker serves at least two fewer
// (Worker::place): it is then handed to that one through the ring, and the spread of a burst of
// long-lived connections stays even, as the waiting order alone does not keep it.
#ifndef SERVER_IO_URING_ACCEPTING_H_
#define SERVER_IO_URING_ACCEPTING_H_

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/unique_fd.h"
#include "server/io/accept_backoff.h"
#include "server/io/accepted.h"
#include "server/io/uring/worker.h"
#include "server/limits.h"

namespace server::uring {

// A socket that takes a descriptor of the reserve (accepted.h) is closed at once, as if
// accepting had failed for the moment.
//
// The accepting worker's own completion of a handing over names the socket and the worker it
// went to, so that a handing that failed can be undone.
struct HandedOver {
  static std::uint64_t data(int fd, std::size_t worker) {
    return kHandedOver | (std::uint64_t{static_cast<unsigned>(fd)} << 16) |
           (std::uint64_t{worker} << 48);
  }
  static int fd(std::uint64_t data) { return static_cast<int>((data >> 16) & 0xffffffff); }
  static std::size_t worker(std::uint64_t data) { return data >> 48; }
};

// The listening socket, which every worker's accept requests name: closed once the last worker
// has stopped accepting, when no request of any ring holds it any more (a request in flight
// keeps the socket listening, and the port taken, even after its descriptor is closed).
template <class K>
class Listening {
 public:
  // Every worker accepts, in the kernel while its thread may be in a handler: the reserve
  // counts a socket on its way out for each, beside the handler's file.
  Listening(base::UniqueFd& fd, std::size_t workers)
      : fd_(fd),
        accepting_(workers),
        reserve_(static_cast<long>(workers) * (kReservedDescriptorsPerWorker + 1)) {}
  int fd() const { return fd_.get(); }
  const DescriptorReserve& reserve() const { return reserve_; }
  // The back-off of every worker's accepting, so that one delay is logged once.
  AcceptBackoff& backoff() { return backoff_; }
  // A worker has stopped accepting; it uses fd() no more.
  void letGo() {
    if (accepting_.fetch_sub(1, std::memory_order_acq_rel) == 1) K::close(fd_.release());
  }

 private:
  base::UniqueFd& fd_;
  std::atomic<std::size_t> accepting_;
  AcceptBackoff backoff_;
  const DescriptorReserve reserve_;
};

template <class K>
class Acceptor {
 public:
  Acceptor(Worker<K>& worker, Listening<K>& listening) : worker_(worker), listening_(listening) {}

  void start() { arm(); }
  void onAccept(int res) {
    accepting_ = false;
    if (res >= 0 && !listening_.reserve().admits(res)) {
      K::close(res);
      res = -EMFILE;
    }
    if (res >= 0) {
      listening_.backoff().template succeeded<typename K::Clock>();
      worker_.place(res);  // even while stopping: the peer is connected already
    }
    if (stopping_) return listening_.letGo();  // the cancelled accept has let go of it
    if (res >= 0) return arm();
    if (!AcceptBackoff::isTemporary(-res)) {
      return worker_.endServing({"accept: " + systemText(-res), 0});
    }
    retryAfter_ = timespecOf(listening_.backoff().failed(-res, K::Clock::now()));
    worker_.ring().timeout(retryAfter_, kAcceptRetry);
  }
  void onRetry() {
    if (!accepting_ && !stopping_) arm();
  }
  // Accepting ends: the request in flight is cancelled, and the socket let go once it is.
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    if (accepting_) {
      worker_.ring().cancel(kAccept, kIgnored);
    } else {
      listening_.letGo();
    }
  }

 private:
  void arm() {
    worker_.ring().accept(listening_.fd(), SOCK_CLOEXEC, kAccept);
    accepting_ = true;
  }

  Worker<K>& worker_;
  Listening<K>& listening_;
  __kernel_timespec retryAfter_{};
  bool accepting_ = false;  // an accept request is in flight
  bool stopping_ = false;
};

// Served here, or by the worker serving the fewest when that is at least two fewer than here.
template <class K>
inline void Worker<K>::place(int fd) {
  Worker* target = this;
  int fewest = connections_.live();
  for (const auto& w : group_) {
    if (const int n = w->connections().live(); n + 1 < fewest) {
      target = w.get();
      fewest = n;
    }
  }
  target->connections().added();
  if (target == this) return start(fd);
  ring_.message(target->ring_, kHandover, fd, HandedOver::data(fd, target->index_));
}

template <class K>
inline void Worker<K>::stopAccepting() {
  for (const auto& w : group_) {
    if (w.get() == this) {
      acceptor_->stop();
    } else {
      ring_.message(w->ring_, kStopAccepting, 0, kIgnored);
    }
  }
}

template <class K>
inline void Worker<K>::onHandedOver(std::uint64_t data, int res) {
  if (res >= 0) return;
  // The other worker never got it.
  K::close(HandedOver::fd(data));
  group_[HandedOver::worker(data)].connections().dropped();
}

}  // namespace server::uring

#endif  // SERVER_IO_URING_ACCEPTING_H_
