#include "server/io/uring.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <latch>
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
  kIgnored = 0,        // a request whose completion needs nothing (a cancel)
  kRecv = 1,           // bytes, the peer's end, or a failed read
  kSend = 2,           // an answer (or part of it) sent
  kLingersDue = 3,     // the first lingering connection may have lingered long enough
  kAccept = 4,         // a connection accepted, or accepting failed
  kAcceptRetry = 5,    // the back-off after a failed accept is over
  kStopAccepting = 6,  // a stop signal came: this worker stops accepting
  kHandover = 7,    // a connection handed over by the worker that accepted it; `res` is its socket
  kHandedOver = 8,  // the handing over was sent (see HandedOver)
  kStop = 9,        // serving ends
  kSignal = 10,     // a stop signal came
  kStopCheck = 11,  // time to see whether a stopping server may end
  kWritable = 12,   // a socket whose send found no room has room again
};
constexpr std::uint64_t kTagBits = 0xf;
static_assert(alignof(std::max_align_t) >= 16);

std::string systemText(int err) { return std::system_category().message(err); }

__kernel_timespec timespecOf(std::chrono::milliseconds t) {
  return {t.count() / 1000, (t.count() % 1000) * 1'000'000};
}

// Bytes that came while an answer was on its way, and the end that followed them, if any: the
// conversation takes them once the answer has gone, before anything that comes after.
struct Early {
  static constexpr int kNoEnd = 1;  // an end is 0 (the peer's) or -errno (a failed read)
  std::string bytes;
  std::size_t taken = 0;  // of `bytes`, by the conversation
  int end = kNoEnd;
};

// One connection on one worker. Its reads are one multishot request, asked for once and kept
// while the conversation reads on; at most one send is in flight. Bytes that come during a send
// wait in `early` until it has gone, and the reads are cancelled then (asked for again once the
// conversation reads on), so that a peer that sends without reading is held back by its socket's
// window, not by memory of ours. What comes before the cancel is bounded by the worker's read
// buffers: each completion takes one, and they go back only as their completions are handled, so
// one batch brings at most kUringBufferCount of them (1 MiB, as much as a head may hold).
//
// Its lifetime: a connection is freed only when the last thing that holds it lets go. What
// holds it is counted in `holds`, one for each request in flight on the ring that names it (the
// reads or a send), one for its place on the list of reads waiting for a buffer and one for its
// place in the order of the batch's sends; the only other place that stores its address is the
// queue of lingering connections (LingerQueue), which it leaves when it closes. Each holder is a
// Hold: one that travels through the ring with a request (Hold::submit) becomes a Hold again
// when its last completion comes (Hold::adopt), so that the connection outlives whatever a
// completion then does with it. The Hold that lets go last deletes a closed connection.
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

  // The user data of a request about this connection.
  std::uint64_t data(Tag tag) const { return reinterpret_cast<std::uintptr_t>(this) | tag; }

  int fd;
  int holds = 0;
  Conversation conversation;
  ConnectionCount& count;
  std::string out;  // answers on their way: the kernel reads them until the send completes
  std::size_t sent = 0;
  std::unique_ptr<Early> early;  // only while an answer is on its way
  bool reading = false;          // the reads are in flight
  bool stopAsked = false;        // and asked to be cancelled
  bool sending = false;          // a send is in flight, or due at the end of the batch
  bool placed = false;           // it has a place in the batch's order of sends
  bool closed = false;
  // While it lingers: its place in the worker's LingerQueue, and when its linger ends.
  Connection* older = nullptr;
  Connection* newer = nullptr;
  std::chrono::steady_clock::time_point lingerEnd{};
};

// One counted holder of a connection (see Connection).
class Hold {
 public:
  explicit Hold(Connection& c) : c_(&c) { ++c.holds; }
  // The hold that a request took when it was submitted, back with its last completion; none
  // from the others of a multishot request.
  static Hold adopt(Connection& c, bool last = true) { return Hold(last ? &c : nullptr); }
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
  std::uint64_t submit(Tag tag) && { return std::exchange(c_, nullptr)->data(tag); }

 private:
  explicit Hold(Connection* c) : c_(c) {}
  Connection* c_;
};

// The connections that linger on one worker, oldest first: every linger lasts as long, so the
// first is always the next to end. A connection leaves the queue when it closes.
class LingerQueue {
 public:
  bool empty() const { return first_ == nullptr; }
  Connection* first() const { return first_; }

  void push(Connection& c) {
    c.older = last_;
    c.newer = nullptr;
    (last_ ? last_->newer : first_) = &c;
    last_ = &c;
  }
  void remove(Connection& c) {
    (c.older ? c.older->newer : first_) = c.newer;
    (c.newer ? c.newer->older : last_) = c.older;
    c.older = c.newer = nullptr;
  }

 private:
  Connection* first_ = nullptr;
  Connection* last_ = nullptr;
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

// The listening socket, which every worker's accept requests name: closed once the last worker
// has stopped accepting, when no request of any ring holds it any more (a request in flight
// keeps the socket listening, and the port taken, even after its descriptor is closed).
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
    if (accepting_.fetch_sub(1, std::memory_order_acq_rel) == 1) fd_.reset();
  }

 private:
  base::UniqueFd& fd_;
  std::atomic<std::size_t> accepting_;
  AcceptBackoff backoff_;
  const DescriptorReserve reserve_;
};

// Accepting, on every worker: one accept request at a time on the shared listening socket, and
// a back-off when accepting fails for the moment (or takes a descriptor of the reserve). The
// sockets it makes are non-blocking: see Worker::onSend. The kernel wakes one waiting accept per
// connection, and a request that has taken one waits again behind the others, so connections
// spread over the workers as they arrive, each worker taking its own without the others' help.
// (A multishot accept per worker would keep its place at the head of the socket's queue and take
// nearly all of them; one worker accepting and handing connections to the others made it the
// bottleneck of a connection per request.) A connection is served where it was accepted unless
// another worker serves at least two fewer (Worker::place): the spread of a burst of long-lived
// connections then stays even, as the waiting order alone does not keep it.
class Acceptor {
 public:
  Acceptor(Worker& worker, Listening& listening) : worker_(worker), listening_(listening) {}

  void start() { arm(); }
  void onAccept(int res);
  void onRetry() {
    if (!accepting_ && !stopping_) arm();
  }
  // Accepting ends: the request in flight is cancelled, and the socket let go once it is.
  void stop();

 private:
  void arm();

  Worker& worker_;
  Listening& listening_;
  __kernel_timespec retryAfter_{};
  bool accepting_ = false;  // an accept request is in flight
  bool stopping_ = false;
};

// The stop signals, watched on the first worker: the first makes every worker stop accepting and
// ends serving once the grace is over; a second ends it at once.
class StopWatch {
 public:
  StopWatch(Worker& worker, int signals) : worker_(worker), signals_(signals) {}

  void start() { watch(); }
  void onSignal(int res);
  void onCheck();

 private:
  void watch();
  void checkLater();

  Worker& worker_;
  const int signals_;
  signalfd_siginfo signal_{};
  std::optional<StopGrace> grace_;  // once a stop signal came
  int stopSignal_ = 0;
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
  void accept(Listening& listening) { acceptor_.emplace(*this, listening); }
  // What every worker of the group counts down once its ring is started.
  void startWith(std::latch& started) { started_ = &started; }
  void watch(int signals) { watch_.emplace(*this, signals); }

  // Serves until told to stop.
  void run() {
    std::string why = ring_.start();
    // A ring not yet started takes no message: none is sent before every ring is.
    started_->arrive_and_wait();
    if (!why.empty()) return endServing({std::move(why), 0});
    if (acceptor_) acceptor_->start();
    if (watch_) watch_->start();
    while (!stop_) {
      if (const int rc = ring_.submitAndWait(); rc < 0) {
        return endServing({"io_uring_enter: " + systemText(-rc), 0});
      }
      ring_.forEachCompletion(
          [this](std::uint64_t data, int res, unsigned flags) { dispatch(data, res, flags); });
      retryStarved();
      submitDueSends();
    }
    ring_.submit();
  }

  // A connection this worker accepted: served here, or by the worker serving the fewest when
  // that is at least two fewer than here.
  void place(int fd) {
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

  // Every worker stops accepting.
  void stopAccepting() {
    for (const auto& w : group_) {
      if (w.get() == this) {
        acceptor_->stop();
      } else {
        ring_.message(w->ring_, kStopAccepting, 0, kIgnored);
      }
    }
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
  // The spare answer strings a worker keeps, by their room: enough for an answer on its way to
  // each of a few hundred connections at once (at 64 alone, a worker serving 128 busy
  // connections allocated a string for every third answer).
  static constexpr std::size_t kSpareOutputBytes = std::size_t{128} << 10;
  static inline const std::size_t kInPlaceBytes = std::string().capacity();

  void dispatch(std::uint64_t data, int res, unsigned flags) {
    auto* c = reinterpret_cast<Connection*>(data & ~kTagBits);
    switch (static_cast<Tag>(data & kTagBits)) {
      case kRecv:
        return onRecv(*c, res, flags);
      case kSend:
        return onSend(Hold::adopt(*c), res);
      case kWritable:
        return onWritable(Hold::adopt(*c));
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
        if (res < 0) {  // the other worker never got it
          ::close(HandedOver::fd(data));
          group_[HandedOver::worker(data)].connections().dropped();
        }
        return;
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

  // The conversation reads on: bytes that came during the send first, else the reads that are
  // in flight, else new ones.
  void read(Connection& c) {
    if (c.early) return takeEarly(c);
    if (c.reading) return;
    c.reading = true;
    ring_.prepareReads(c.fd, Hold(c).submit(kRecv));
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

  void onRecv(Connection& conn, int res, unsigned flags) {
    const bool last = (flags & IORING_CQE_F_MORE) == 0;
    const Hold c = Hold::adopt(conn, last);  // the connection outlives what follows
    if (last) conn.reading = conn.stopAsked = false;
    const bool hasBuffer = (flags & IORING_CQE_F_BUFFER) != 0;
    const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
    if (conn.closed) {
      if (hasBuffer) ring_.giveBack(id);
      return;
    }
    if (res == -ENOBUFS || res == -ECANCELED) {
      if (!last || conn.sending) return;         // read() asks again once the answer has gone
      if (res == -ECANCELED) return read(conn);  // cancelled during a send that has gone since
      starved_.emplace_back(conn);
      return;
    }
    if (conn.sending) return keepEarly(conn, res, id);
    if (res <= 0) return endReading(conn, res);
    takeSpareOutput(conn);
    // The conversation keeps a copy of what it still needs: the buffer goes back at once.
    const Step step = conn.conversation.received(ring_.bytes(id, res), conn.out);
    ring_.giveBack(id);
    perform(conn, step);
  }

  // Bytes, or the end, during a send: kept for after it, and the reads cancelled.
  void keepEarly(Connection& c, int res, unsigned id) {
    if (!c.early) c.early = std::make_unique<Early>();
    if (res <= 0) {
      c.early->end = res;
      return;
    }
    c.early->bytes.append(ring_.bytes(id, res));
    ring_.giveBack(id);
    if (c.reading && !c.stopAsked) {
      c.stopAsked = true;
      ring_.cancel(c.data(kRecv), kIgnored);
    }
  }

  // What came during the send, in order: its bytes, as a read would take them (at most
  // kReadChunk at a time, and the next once the answers to these have gone), then its end.
  void takeEarly(Connection& c) {
    Early& early = *c.early;
    if (early.taken == early.bytes.size()) {
      const int end = early.end;
      c.early.reset();
      return end == Early::kNoEnd ? read(c) : endReading(c, end);
    }
    const std::size_t n = std::min(kReadChunk, early.bytes.size() - early.taken);
    const std::string_view piece(early.bytes.data() + early.taken, n);
    early.taken += n;
    takeSpareOutput(c);
    // The conversation keeps a copy of what it still needs; `early` is left as it is meanwhile.
    perform(c, c.conversation.received(piece, c.out));
  }

  // The reads end: the peer's end (0), or a failed read (-errno).
  void endReading(Connection& c, int res) {
    if (res < 0) return perform(c, c.conversation.failed("read: " + systemText(-res)));
    takeSpareOutput(c);
    perform(c, c.conversation.ended(c.out));
  }

  // A send goes out at the end of the batch, in the batch's order of sends (see placeInOrder).
  void submitSend(Connection& c) {
    c.sending = true;
    placeInOrder(c);
  }

  // A connection takes its place in the order of the batch's sends when its answer is ready or
  // when its last answer has gone, whichever comes first. So a connection whose next question
  // comes in the batch after its answer went keeps the place of that answer: the answers to a
  // steady set of peers go out in the same order batch after batch, not in the order their
  // questions came. A client's thread then finds several of its answers at each wakeup instead
  // of one: wrk on 256 connections slept 0.07 times per request against 0.23 when each answer
  // went as soon as it was ready, and made a fifth more requests a second on the same CPUs.
  void placeInOrder(Connection& c) {
    if (c.placed) return;
    c.placed = true;
    sendOrder_.emplace_back(c);
  }

  // A connection with a place is sending only if its send is due: sends are asked for here
  // alone, and one placed as its send completed was not sending then.
  void submitDueSends() {
    for (Hold& c : sendOrder_) {
      c->placed = false;
      if (c->sending && !c->closed) prepareSend(*c);
    }
    sendOrder_.clear();  // a closed connection that nothing else holds is freed here
  }

  // The connection's last answers are held back (MSG_MORE) until its sending side is shut just
  // after (linger or finish), so that they leave in one segment with the end.
  void prepareSend(Connection& c) {
    io_uring_sqe* sqe = ring_.entry(Hold(c).submit(kSend));
    const int flags = MSG_NOSIGNAL | (c.conversation.endsAfterSend() ? MSG_MORE : 0);
    io_uring_prep_send(sqe, c.fd, c.out.data() + c.sent, c.out.size() - c.sent, flags);
  }

  // A send that found no room (the sockets are non-blocking, so that no send waits in a kernel
  // thread of the ring's, one per peer that does not read) waits for room here; one that a
  // signal interrupted (a stop and continue of the process) is sent again. Either way the
  // answer goes on whole.
  void onSend(Hold c, int res) {
    c->sending = false;
    if (c->closed) return;
    if (res == -EAGAIN) return waitForRoom(std::move(c));
    if (res == -EINTR) return submitSend(*c);
    if (res < 0) return perform(*c, c->conversation.failed("write: " + systemText(-res)));
    c->sent += static_cast<std::size_t>(res);
    if (c->sent < c->out.size()) return submitSend(*c);
    const Step step = c->conversation.sent(c->out);
    if (step != Step::kSend) keepSpareOutput(*c);
    placeInOrder(*c);
    perform(*c, step);
  }

  // The connection is sending while it waits (what it reads meanwhile waits for the answer).
  void waitForRoom(Hold c) {
    c->sending = true;
    const int fd = c->fd;
    io_uring_prep_poll_add(ring_.entry(std::move(c).submit(kWritable)), fd, POLLOUT);
  }
  void onWritable(Hold c) {
    if (!c->closed) submitSend(*c);  // a failed socket's send fails with its error
  }

  // Answers are written into a string of the worker's while they are on their way, so that an
  // idle connection holds none. An empty string still has room for a few bytes in itself: one
  // with no more than that holds no block.
  void takeSpareOutput(Connection& c) {
    if (c.out.capacity() <= kInPlaceBytes && !spareOutputs_.empty()) {
      c.out = std::move(spareOutputs_.back());
      spareOutputs_.pop_back();
      spareOutputBytes_ -= c.out.capacity();
    }
    c.out.clear();
  }
  void keepSpareOutput(Connection& c) {
    const std::size_t room = c.out.capacity();
    if (room > kInPlaceBytes && room <= kKeptOutputBytes &&
        spareOutputBytes_ + room <= kSpareOutputBytes) {
      spareOutputBytes_ += room;
      spareOutputs_.push_back(std::move(c.out));
    }
    std::string().swap(c.out);
  }

  // The conversation's linger: the sending side shut, its end queued, and reading on.
  void linger(Connection& c) {
    shutdown(c.fd, SHUT_WR);
    const auto now = std::chrono::steady_clock::now();
    c.lingerEnd = now + kLingerTime;
    lingering_.push(c);
    if (!lingerTimerSet_) setLingerTimer(now);
    read(c);
  }

  // The lingers are ended by one timer of the worker's, not one per connection (setting and
  // removing a timer cost a connection per request a fifth of its rate): set for the end of the
  // first linger, and never sooner than kLingerTick, so that lingers ending close together
  // share one completion.
  void setLingerTimer(std::chrono::steady_clock::time_point now) {
    const auto wait = std::max<std::chrono::steady_clock::duration>(
        lingering_.first()->lingerEnd - now, kLingerTick);
    lingerWait_ = timespecOf(std::chrono::ceil<std::chrono::milliseconds>(wait));
    io_uring_prep_timeout(ring_.entry(kLingersDue), &lingerWait_, 0, 0);
    lingerTimerSet_ = true;
  }

  void endLingers() {
    lingerTimerSet_ = false;
    const auto now = std::chrono::steady_clock::now();
    while (!lingering_.empty() && lingering_.first()->lingerEnd <= now) {
      const Hold c(*lingering_.first());  // freed here if nothing else holds it
      finish(*c);
    }
    if (!lingering_.empty()) setLingerTimer(now);
  }

  // Closes the connection; what is in flight completes at once, and the last holder to let go
  // deletes it.
  void finish(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    if (c.conversation.lingering()) lingering_.remove(c);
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
  std::deque<Hold> starved_;     // each place holds its connection
  std::vector<Hold> sendOrder_;  // the batch's order of sends; each place holds its connection
  LingerQueue lingering_;
  __kernel_timespec lingerWait_{};
  bool lingerTimerSet_ = false;
  std::vector<std::string> spareOutputs_;
  std::size_t spareOutputBytes_ = 0;  // the room of the spare strings
  std::optional<Acceptor> acceptor_;
  std::optional<StopWatch> watch_;  // the first worker's
  std::latch* started_ = nullptr;
  bool stop_ = false;
};

void Acceptor::arm() {
  io_uring_prep_accept(worker_.ring().entry(kAccept), listening_.fd(), nullptr, nullptr,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
  accepting_ = true;
}

void Acceptor::onAccept(int res) {
  accepting_ = false;
  if (res >= 0 && !listening_.reserve().admits(res)) {
    ::close(res);
    res = -EMFILE;
  }
  if (res >= 0) {
    listening_.backoff().succeeded();
    worker_.place(res);  // even while stopping: the peer is connected already
  }
  if (stopping_) return listening_.letGo();  // the cancelled accept has let go of it
  if (res >= 0) return arm();
  if (!AcceptBackoff::isTemporary(-res)) {
    return worker_.endServing({"accept: " + systemText(-res), 0});
  }
  retryAfter_ = timespecOf(listening_.backoff().failed(-res));
  io_uring_prep_timeout(worker_.ring().entry(kAcceptRetry), &retryAfter_, 0, 0);
}

void Acceptor::stop() {
  if (stopping_) return;
  stopping_ = true;
  if (accepting_) {
    io_uring_prep_cancel64(worker_.ring().entry(kIgnored), kAccept, 0);
  } else {
    listening_.letGo();
  }
}

void StopWatch::watch() {
  if (signals_ < 0) return;
  io_uring_prep_read(worker_.ring().entry(kSignal), signals_, &signal_, sizeof signal_, 0);
}

// A stop signal: accepting ends and the listening socket closes at once (each worker's accept
// request is cancelled first, since it holds the socket); a second signal ends serving at once.
void StopWatch::onSignal(int res) {
  if (res != static_cast<int>(sizeof signal_)) return;  // the signals are left as they are
  const int signal = static_cast<int>(signal_.ssi_signo);
  if (grace_) return worker_.endServing({{}, signal});
  grace_.emplace();
  stopSignal_ = signal;
  worker_.stopAccepting();
  watch();
  checkLater();
}

void StopWatch::checkLater() {
  static __kernel_timespec tick = timespecOf(kStopCheckInterval);
  io_uring_prep_timeout(worker_.ring().entry(kStopCheck), &tick, 0, 0);
}

void StopWatch::onCheck() {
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
  Listening listening(listener, group.size());
  std::latch started(static_cast<std::ptrdiff_t>(group.size()));
  for (const auto& worker : group) {
    worker->accept(listening);
    worker->startWith(started);
  }
  group[0].watch(settings.signals);
  return group.run();
}

}  // namespace server::uring
