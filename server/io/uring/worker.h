// One worker of the io_uring transport: its ring, its loop, and the connections it serves, each
// driven by its Conversation. A template over the Kernel (server/io/uring/kernel.h); its parts
// are defined by role in the headers beside this one (reads.h, sends.h, accepting.h,
// stop_watch.h), which server/io/uring/transport.h gathers for the one place that instantiates
// them.
//
// A worker belongs to its thread: every member is called there, but for connections().live(),
// which the others read to place a connection.
#ifndef SERVER_IO_URING_WORKER_H_
#define SERVER_IO_URING_WORKER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "server/io/connection_count.h"
#include "server/io/conversation.h"
#include "server/io/lifetime.h"
#include "server/io/stop.h"
#include "server/io/uring/connection.h"
#include "server/io/worker_group.h"

namespace server::uring {

template <class K>
class Acceptor;
template <class K>
class Listening;
template <class K>
class StopWatch;

inline std::string systemText(int err) { return std::system_category().message(err); }

template <class Duration>
__kernel_timespec timespecOf(Duration t) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t).count();
  return {ms / 1000, (ms % 1000) * 1'000'000};
}

template <class K>
class Worker {
 public:
  using Connection = uring::Connection<K>;
  using Hold = server::Hold<Connection>;
  using Data = UserData<Connection>;
  using Group = WorkerGroup<Worker>;
  using Step = Conversation::Step;

  Worker(Group& group, std::size_t index, std::span<const Route> routes, unsigned buffers)
      : group_(group), index_(index), routes_(routes), ring_(buffers) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  typename K::Ring& ring() { return ring_; }
  ConnectionCount& connections() { return connections_; }
  Group& group() { return group_; }
  void accept(Listening<K>& listening) { acceptor_.emplace(*this, listening); }
  // What every worker of the group counts down once its ring is started (none: it waits for
  // no other).
  void startWith(std::latch& started) { started_ = &started; }
  void watch(int signals) { watch_.emplace(*this, signals); }

  // Serves until told to stop. The loop's parts are inlined into it (flatten), as they were when
  // the transport was one file: the request path then costs what it did.
  [[gnu::flatten]] void run() {
    if (!begin()) return;
    while (!stop_) turn();
    ring_.submit();
  }

  // The loop in its steps, for a caller that runs several workers on one thread: begin() once
  // (false when the worker ended already), then turn() until stopped().
  bool begin() {
    std::string why = ring_.start();
    // A ring not yet started takes no message: none is sent before every ring is.
    if (started_ != nullptr) started_->arrive_and_wait();
    if (!why.empty()) {
      endServing({std::move(why), 0});
      return false;
    }
    if (acceptor_) acceptor_->start();
    if (watch_) watch_->start();
    return true;
  }
  // One batch: what was asked for goes to the kernel, and the completions that came are
  // handled; the sends they made ready are asked for, to go with the next batch.
  void turn() {
    if (const int rc = ring_.submitAndWait(); rc < 0) {
      return endServing({"io_uring_enter: " + systemText(-rc), 0});
    }
    ring_.forEachCompletion(
        [this](std::uint64_t data, int res, unsigned flags) { dispatch(data, res, flags); });
    retryStarved();
    submitDueSends();
  }
  bool stopped() const { return stop_; }

  // A connection this worker accepted (accepting.h).
  void place(int fd);
  // Every worker stops accepting (accepting.h).
  void stopAccepting();

  // Serving ends for every worker, with `why` unless it had ended already.
  void endServing(Stopped why) {
    if (group_.end(std::move(why))) {
      for (const auto& w : group_) {
        if (w.get() != this) ring_.message(w->ring_, kStop, 0, kIgnored);
      }
    }
    stop_ = true;
  }

 private:
  // The spare answer strings a worker keeps, by their room: enough for an answer on its way to
  // each of a few hundred connections at once (at 64 alone, a worker serving 128 busy
  // connections allocated a string for every third answer).
  static constexpr std::size_t kSpareOutputBytes = std::size_t{128} << 10;
  static inline const std::size_t kInPlaceBytes = std::string().capacity();

  void dispatch(std::uint64_t data, int res, unsigned flags) {
    switch (tagOf(data)) {
      case kRecv:
        return onRecv(*Data::connection(data), res, flags);
      case kSend:
        return onSend(Hold::adopt(Data::connection(data)), res);
      case kWritable:
        return onWritable(Hold::adopt(Data::connection(data)));
      case kLingersDue:
        return endLingers();
      case kAccept:
        return acceptor_->onAccept(res);
      case kAcceptRetry:
        return acceptor_->onRetry();
      case kStopAccepting:
        return acceptor_->stop();
      case kHandover:
        return start(res);
      case kHandedOver:
        return onHandedOver(data, res);
      case kSignal:
        return watch_->onSignal(res);
      case kStopCheck:
        return watch_->onCheck();
      case kStop:
        stop_ = true;
        return;
      case kIgnored:
        return;
    }
  }

  // A connection to serve, counted in already (its socket's options came with it from the
  // listener).
  void start(int fd) {
    if (fd < 0) return;
    read(*Hold::make(fd, K::peerName(fd), routes_, connections_));  // its reads hold it
  }

  // What the conversation says comes next.
  void perform(Connection& c, Step step) {
    switch (step) {
      case Step::kRead:
        if (c.out.capacity() > kInPlaceBytes) keepSpareOutput(c);  // idle, it holds none
        return read(c);
      case Step::kSend:
        c.sent = 0;
        return submitSend(c);
      case Step::kLinger:
        return linger(c);
      case Step::kClose:
        return finish(c);
    }
  }

  // The conversation's linger: the sending side shut, its end queued, and reading on.
  void linger(Connection& c) {
    K::shutdown(c.fd, SHUT_WR);
    const auto now = K::Clock::now();
    c.lingerEnd = now + kLingerTime;
    lingering_.push(c);
    if (!lingerTimerSet_) setLingerTimer(now);
    read(c);
  }

  // The lingers are ended by one timer of the worker's, not one per connection (setting and
  // removing a timer cost a connection per request a fifth of its rate): set for the end of the
  // first linger, and never sooner than kLingerTick, so that lingers ending close together
  // share one completion.
  void setLingerTimer(typename K::Clock::time_point now) {
    const auto wait =
        std::max<typename K::Clock::duration>(lingering_.first().lingerEnd - now, kLingerTick);
    lingerWait_ = timespecOf(wait);
    ring_.timeout(lingerWait_, kLingersDue);
    lingerTimerSet_ = true;
  }

  void endLingers() {
    lingerTimerSet_ = false;
    const auto now = K::Clock::now();
    while (!lingering_.empty() && lingering_.first().lingerEnd <= now) {
      const Hold c(lingering_.first());  // freed here if nothing else holds it
      finish(*c);
    }
    if (!lingering_.empty()) setLingerTimer(now);
  }

  // Closes the connection; what is in flight completes at once, and the last holder to let go
  // deletes it. The caller holds it.
  void finish(Connection& c) {
    if (c.closed()) return;
    c.close();
    if (c.conversation.lingering()) lingering_.remove(c);
    // A read in flight ends now, and only then is there one to end: most connections close
    // once the peer's end has come. (Shutting down and closing through the ring, linked,
    // measured slower than these system calls: docs/performance.md.)
    if (c.reading) K::shutdown(c.fd, SHUT_RDWR);
    K::close(c.fd);
  }

  // reads.h
  void read(Connection& c);
  void retryStarved();
  void onRecv(Connection& c, int res, unsigned flags);
  void received(Connection& c, int res, unsigned flags, bool last);
  void keepEarly(Connection& c, int res, unsigned id);
  void takeEarly(Connection& c);
  void endReading(Connection& c, int res);
  // sends.h
  void submitSend(Connection& c);
  void placeInOrder(Connection& c);
  void submitDueSends();
  void prepareSend(Connection& c);
  void onSend(Hold c, int res);
  void waitForRoom(Hold c);
  void onWritable(Hold c);
  void takeSpareOutput(Connection& c);
  void keepSpareOutput(Connection& c);
  // accepting.h
  void onHandedOver(std::uint64_t data, int res);

  Group& group_;
  const std::size_t index_;
  const std::span<const Route> routes_;
  typename K::Ring ring_;
  ConnectionCount connections_;
  std::deque<Hold> starved_;     // reads waiting for a buffer, oldest first
  std::vector<Hold> sendOrder_;  // the batch's order of sends
  LingerQueue<Connection> lingering_;
  __kernel_timespec lingerWait_{};
  bool lingerTimerSet_ = false;
  std::vector<std::string> spareOutputs_;
  std::size_t spareOutputBytes_ = 0;  // the room of the spare strings
  std::optional<Acceptor<K>> acceptor_;
  std::optional<StopWatch<K>> watch_;  // the first worker's
  std::latch* started_ = nullptr;
  bool stop_ = false;
};

}  // namespace server::uring

#endif  // SERVER_IO_URING_WORKER_H_
