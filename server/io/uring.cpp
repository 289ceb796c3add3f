#include "server/io/uring.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "server/io/accept_backoff.h"
#include "server/io/accepted.h"
#include "server/io/connection_count.h"
#include "server/io/conversation.h"
#include "server/io/ring.h"
#include "server/io/worker_group.h"

namespace server::uring {
namespace {

using Step = Conversation::Step;

// What a completion is about: the low four bits of its user data. For the tags of a connection
// the rest is the connection's address (the allocator aligns to 16 bytes); for the others it
// carries what the tag says.
enum Tag : std::uint64_t {
  kIgnored = 0,      // a request whose completion needs nothing (removing a timeout)
  kRecv = 1,         // bytes, the peer's end, or a failed read
  kSend = 2,         // an answer (or part of it) sent
  kLingerEnd = 3,    // a closing connection has lingered long enough
  kAccept = 4,       // a connection accepted, or accepting failed
  kAcceptRetry = 5,  // the back-off after a failed accept is over
  kHandover = 6,     // a connection handed over by the accepting worker; `res` is its socket
  kHandedOver = 7,   // the handing over was sent (see HandedOver)
  kStop = 8,         // serving ends
  kSignal = 9,       // a stop signal came
  kStopCheck = 10,   // time to see whether a stopping server may end
};
constexpr std::uint64_t kTagBits = 0xf;
static_assert(alignof(std::max_align_t) >= 16);

std::string systemText(int err) { return std::system_category().message(err); }

__kernel_timespec timespecOf(std::chrono::milliseconds t) {
  return {t.count() / 1000, (t.count() % 1000) * 1'000'000};
}

// One connection on one worker. At most one read and one send are in flight at a time, never
// both: a read is asked for only once the answers to the bytes before it have gone.
//
// Its lifetime: a connection is freed only when the last thing that holds it lets go. What
// holds it is counted in `holds`, one for each request in flight on the ring that names it (a
// read, a send, the linger timer) and one for its place on the list of reads waiting for a
// buffer; nothing else stores its address. Each holder is a Hold: one that travels through the
// ring with a request (Hold::submit) becomes a Hold again when the completion comes
// (Hold::adopt), so that the connection outlives whatever a completion then does with it. The
// Hold that lets go last deletes a closed connection.
struct Connection {
  Connection(int socket, std::string peer, std::span<const Route> routes, ConnectionCount& counted)
      : fd(socket), conversation(routes, std::move(peer)), count(counted) {
    count.started();
  }
  ~Connection() {
    assert(holds == 0 && closed);
    count.ended();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  int holds = 0;
  Conversation conversation;
  ConnectionCount& count;
  std::string out;  // answers on their way: the kernel reads them until the send completes
  std::size_t sent = 0;
  bool reading = false;  // a read is in flight
  bool closed = false;
};

// One counted holder of a connection (see Connection).
class Hold {
 public:
  explicit Hold(Connection& c) : c_(&c) { ++c.holds; }
  // The hold that a request took when it was submitted, back with its completion.
  static Hold adopt(Connection& c) { return Hold(&c); }
  Hold(Hold&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  ~Hold() {
    if (c_ == nullptr) return;
    assert(c_->holds > 0);
    if (--c_->holds == 0 && c_->closed) delete c_;
  }

  Connection& operator*() const { return *c_; }
  Connection* operator->() const { return c_; }

  // The user data of a request about to be submitted, which takes this hold with it.
  std::uint64_t submit(Tag tag) && {
    return reinterpret_cast<std::uintptr_t>(std::exchange(c_, nullptr)) | tag;
  }

 private:
  explicit Hold(Connection* c) : c_(c) {}
  Connection* c_;
};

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

class Worker;
using Group = WorkerGroup<Worker>;

// Accepting, on the first worker: one multishot accept whose connections go to the worker
// serving the fewest, a back-off when accepting fails for the moment, and the stop signal,
// which closes the listening socket first and ends serving once the grace is over.
class Acceptor {
 public:
  Acceptor(Worker& worker, base::UniqueFd& listener, int signals)
      : worker_(worker), listener_(listener), signals_(signals) {}

  void start() {
    arm();
    watchSignals();
  }
  void onAccept(int res, unsigned flags);
  void onRetry() {
    if (!accepting_ && !grace_) arm();
  }
  void onSignal(int res);
  void onStopCheck();

 private:
  void arm();
  void watchSignals();
  void checkLater();

  Worker& worker_;
  base::UniqueFd& listener_;
  const int signals_;
  AcceptBackoff backoff_;
  __kernel_timespec retryAfter_{};
  signalfd_siginfo signal_{};
  std::optional<StopGrace> grace_;  // once a stop signal came
  int stopSignal_ = 0;
  bool accepting_ = false;
};

// One worker: its ring, its thread, and the connections it serves, each driven by its
// Conversation.
class Worker {
 public:
  Worker(Group& group, std::size_t index, std::span<const Route> routes, unsigned buffers)
      : group_(group), index_(index), routes_(routes), ring_(buffers) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Ring& ring() { return ring_; }
  ConnectionCount& connections() { return connections_; }
  Group& group() { return group_; }
  void accept(std::unique_ptr<Acceptor> acceptor) { acceptor_ = std::move(acceptor); }

  // Serves until told to stop.
  void run() {
    if (acceptor_) acceptor_->start();
    while (!stop_) {
      if (const int rc = ring_.submitAndWait(); rc < 0) {
        return endServing({"io_uring_enter: " + systemText(-rc), 0});
      }
      ring_.forEachCompletion(
          [this](std::uint64_t data, int res, unsigned flags) { dispatch(data, res, flags); });
      retryStarved();
    }
    ring_.submit();
  }

  // Gives a connection just accepted to the worker that serves the fewest.
  void handOver(int fd) {
    Worker& target = group_.leastBusy();
    if (&target == this) return start(fd);
    ring_.message(target.ring_, kHandover, fd, HandedOver::data(fd, target.index_));
  }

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
  static constexpr std::size_t kSpareOutputs = 64;
  static inline const std::size_t kInPlaceBytes = std::string().capacity();

  void dispatch(std::uint64_t data, int res, unsigned flags) {
    auto* c = reinterpret_cast<Connection*>(data & ~kTagBits);
    switch (static_cast<Tag>(data & kTagBits)) {
      case kRecv:
        return onRecv(Hold::adopt(*c), res, flags);
      case kSend:
        return onSend(Hold::adopt(*c), res);
      case kLingerEnd:
        return finish(*Hold::adopt(*c));
      case kAccept:
        return acceptor_->onAccept(res, flags);
      case kAcceptRetry:
        return acceptor_->onRetry();
      case kSignal:
        return acceptor_->onSignal(res);
      case kStopCheck:
        return acceptor_->onStopCheck();
      case kHandover:
        return start(res);
      case kHandedOver:
        if (res < 0) {  // the other worker never got it
          ::close(HandedOver::fd(data));
          group_[HandedOver::worker(data)].connections().dropped();
        }
        return;
      case kStop:
        stop_ = true;
        return;
      case kIgnored:
        return;
    }
  }

  // A connection to serve (its socket's options came with it from the listener).
  void start(int fd) {
    if (fd < 0) return;
    read(*new Connection(fd, peerName(fd), routes_, connections_));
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

  void read(Connection& c) {
    c.reading = true;
    ring_.prepareRead(c.fd, Hold(c).submit(kRecv));
  }

  // Reads that found every buffer taken wait on a list (each place a Hold) and ask again after
  // the batch: as many as buffers came back during it, and at least one, oldest first. So a
  // burst costs a retry per buffer returned, not one per waiting read on every batch, and the
  // list always moves.
  void retryStarved() {
    std::size_t retries = std::max<std::size_t>(ring_.takeGivenBack(), 1);
    while (retries > 0 && !starved_.empty()) {
      const Hold waiting = std::move(starved_.front());
      starved_.pop_front();
      if (waiting->closed) continue;  // let go here, and freed if nothing else holds it
      read(*waiting);
      --retries;
    }
  }

  void onRecv(Hold c, int res, unsigned flags) {
    c->reading = false;
    const bool hasBuffer = (flags & IORING_CQE_F_BUFFER) != 0;
    const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
    if (c->closed) {
      if (hasBuffer) ring_.giveBack(id);
      return;
    }
    if (res == -ENOBUFS) {
      starved_.push_back(std::move(c));
      return;
    }
    if (res < 0) return perform(*c, c->conversation.failed("read: " + systemText(-res)));
    takeSpareOutput(*c);
    if (res == 0) return perform(*c, c->conversation.ended(c->out));
    // The conversation keeps a copy of what it still needs: the buffer goes back at once.
    const Step step = c->conversation.received(ring_.bytes(id, res), c->out);
    ring_.giveBack(id);
    perform(*c, step);
  }

  void submitSend(Connection& c) {
    io_uring_sqe* sqe = ring_.entry(Hold(c).submit(kSend));
    io_uring_prep_send(sqe, c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
  }

  void onSend(Hold c, int res) {
    if (c->closed) return;
    if (res < 0) return perform(*c, c->conversation.failed("write: " + systemText(-res)));
    c->sent += static_cast<std::size_t>(res);
    if (c->sent < c->out.size()) return submitSend(*c);
    const Step step = c->conversation.sent(c->out);
    if (step != Step::kSend) keepSpareOutput(*c);
    perform(*c, step);
  }

  // Answers are written into a string of the worker's while they are on their way, so that an
  // idle connection holds none. An empty string still has room for a few bytes in itself: one
  // with no more than that holds no block.
  void takeSpareOutput(Connection& c) {
    if (c.out.capacity() <= kInPlaceBytes && !spareOutputs_.empty()) {
      c.out = std::move(spareOutputs_.back());
      spareOutputs_.pop_back();
    }
    c.out.clear();
  }
  void keepSpareOutput(Connection& c) {
    if (spareOutputs_.size() < kSpareOutputs && c.out.capacity() <= kKeptOutputBytes) {
      spareOutputs_.push_back(std::move(c.out));
    }
    std::string().swap(c.out);
  }

  // The conversation's linger: the sending side shut, the timer set, and reading on.
  void linger(Connection& c) {
    shutdown(c.fd, SHUT_WR);
    static __kernel_timespec lingerTime = timespecOf(kLingerTime);
    io_uring_prep_timeout(ring_.entry(Hold(c).submit(kLingerEnd)), &lingerTime, 0, 0);
    read(c);
  }

  // Closes the connection; what is in flight completes at once, and the last holder to let go
  // deletes it.
  void finish(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    if (c.conversation.lingering()) {
      io_uring_prep_timeout_remove(ring_.entry(kIgnored),
                                   reinterpret_cast<std::uintptr_t>(&c) | kLingerEnd, 0);
    }
    // A read in flight ends now, and only then is there one to end: most connections close
    // once the peer's end has come. (Shutting down and closing through the ring, linked,
    // measured slower than these system calls: 21,000 connections a second against 50,000.)
    if (c.reading) shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
  }

  Group& group_;
  const std::size_t index_;
  const std::span<const Route> routes_;
  Ring ring_;
  ConnectionCount connections_;
  std::deque<Hold> starved_;
  std::vector<std::string> spareOutputs_;
  std::unique_ptr<Acceptor> acceptor_;  // the first worker's
  bool stop_ = false;
};

void Acceptor::arm() {
  io_uring_prep_multishot_accept(worker_.ring().entry(kAccept), listener_.get(), nullptr, nullptr,
                                 SOCK_CLOEXEC);
  accepting_ = true;
}

void Acceptor::onAccept(int res, unsigned flags) {
  if ((flags & IORING_CQE_F_MORE) == 0) accepting_ = false;
  if (res >= 0) {
    backoff_.succeeded();
    worker_.handOver(res);  // even while stopping: the peer is connected already
  }
  if (grace_) {
    if (!accepting_) listener_.reset();  // the cancelled accept has let go of it
    return;
  }
  if (res >= 0) {
    if (!accepting_) arm();
    return;
  }
  if (!AcceptBackoff::isTemporary(-res)) {
    return worker_.endServing({"accept: " + systemText(-res), 0});
  }
  retryAfter_ = timespecOf(backoff_.failed(-res));
  io_uring_prep_timeout(worker_.ring().entry(kAcceptRetry), &retryAfter_, 0, 0);
}

void Acceptor::watchSignals() {
  if (signals_ < 0) return;
  io_uring_prep_read(worker_.ring().entry(kSignal), signals_, &signal_, sizeof signal_, 0);
}

// A stop signal: accepting ends and the listening socket closes at once (the accept request is
// cancelled first, since it holds the socket); a second signal ends serving at once.
void Acceptor::onSignal(int res) {
  if (res != static_cast<int>(sizeof signal_)) return;  // the signals are left as they are
  const int signal = static_cast<int>(signal_.ssi_signo);
  if (grace_) return worker_.endServing({{}, signal});
  grace_.emplace();
  stopSignal_ = signal;
  if (accepting_) {
    io_uring_prep_cancel64(worker_.ring().entry(kIgnored), kAccept, 0);
  } else {
    listener_.reset();
  }
  watchSignals();
  checkLater();
}

void Acceptor::checkLater() {
  static __kernel_timespec tick = timespecOf(kStopCheckInterval);
  io_uring_prep_timeout(worker_.ring().entry(kStopCheck), &tick, 0, 0);
}

void Acceptor::onStopCheck() {
  if (grace_->over(worker_.group().live())) return worker_.endServing({{}, stopSignal_});
  checkLater();
}

}  // namespace

std::optional<Stopped> serve(base::UniqueFd& listener, std::span<const Route> routes,
                             unsigned workers, const Settings& settings) {
  Group group;
  for (unsigned i = 0; i < workers; ++i) {
    auto worker = std::make_unique<Worker>(group, i, routes, settings.buffers);
    if (!worker->ring().open().empty() || (i == 0 && !worker->ring().hasWhatIsUsed())) {
      if (i == 0) return std::nullopt;  // the epoll transport serves
      break;                            // as many workers as the limits allow
    }
    group.add(std::move(worker));
  }
  // Requests on a non-blocking file fail rather than wait on some kernels: the ring waits.
  const int flags = fcntl(listener.get(), F_GETFL);
  if (flags >= 0) fcntl(listener.get(), F_SETFL, flags & ~O_NONBLOCK);
  group[0].accept(std::make_unique<Acceptor>(group[0], listener, settings.signals));
  return group.run();
}

}  // namespace server::uring
