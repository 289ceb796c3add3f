#include "server/io/uring.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/http/session.h"
#include "server/io/accept_backoff.h"
#include "server/io/accepted.h"
#include "server/io/connection_count.h"
#include "server/limits.h"

namespace server {
namespace {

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
  kHandedOver = 7,   // the handing over was sent; bits 16-47 the socket, 48-63 the worker
  kStop = 8,         // serving ends
  kSignal = 9,       // a stop signal came (the first worker)
  kStopCheck = 10,   // time to see whether a stopping server may end (the first worker)
};
constexpr std::uint64_t kTagBits = 0xf;
static_assert(alignof(std::max_align_t) >= 16);

std::string systemText(int err) { return std::system_category().message(err); }

class Worker;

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
      : fd(socket), session(routes, std::move(peer)), count(counted) {
    count.started();
  }
  ~Connection() {
    assert(holds == 0 && closed);
    count.ended();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class After : std::uint8_t { kRead, kLinger, kClose };

  int fd;
  int holds = 0;
  Session session;
  ConnectionCount& count;
  std::string out;  // answers on their way: the kernel reads them until the send completes
  std::size_t sent = 0;
  std::size_t dropped = 0;  // bytes read and dropped while lingering
  After after = After::kRead;
  bool lingering = false;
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

struct Shared {
  std::span<const Route> routes;
  std::vector<std::unique_ptr<Worker>> workers;
  unsigned bufferCount = kUringBufferCount;
  int listener = -1;
  int signals = -1;  // the stop signals' descriptor, or -1
  std::mutex mutex;
  Stopped stopped;  // how serving ended, once it has
};

class Worker {
 public:
  Worker(Shared& shared, std::uint64_t index)
      : shared_(shared), index_(index), bufferCount_(shared.bufferCount) {}
  ~Worker() {
    if (bufferRing_) munmap(bufferRing_, ringBytes());
    if (buffers_) munmap(buffers_, bufferCount_ * kUringBufferBytes);
    if (open_) io_uring_queue_exit(&ring_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Makes the ring and its provided buffers; returns "" or why not.
  std::string open() {
    io_uring_params params{};
    params.flags = IORING_SETUP_COOP_TASKRUN;
    params.flags |= IORING_SETUP_CQSIZE;
    params.cq_entries = 4 * kRingEntries;
    int rc = io_uring_queue_init_params(kRingEntries, &ring_, &params);
    if (rc == -EINVAL) {  // a kernel without task-run hints
      params = io_uring_params{};
      rc = io_uring_queue_init_params(kRingEntries, &ring_, &params);
    }
    if (rc < 0) return "io_uring_setup: " + systemText(-rc);
    open_ = true;
    if (!(params.features & IORING_FEAT_NODROP)) return "io_uring: completions may be dropped";
    if (bufferCount_ == 0 || (bufferCount_ & (bufferCount_ - 1)) != 0 || bufferCount_ > 32768) {
      return "io_uring: the read buffers must be a power of two up to 32768";
    }
    void* ring =
        mmap(nullptr, ringBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* buffers = mmap(nullptr, bufferCount_ * kUringBufferBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring == MAP_FAILED || buffers == MAP_FAILED) {
      const int err = errno;
      if (ring != MAP_FAILED) munmap(ring, ringBytes());
      if (buffers != MAP_FAILED) munmap(buffers, bufferCount_ * kUringBufferBytes);
      return "mmap: " + systemText(err);
    }
    bufferRing_ = static_cast<io_uring_buf_ring*>(ring);
    buffers_ = static_cast<char*>(buffers);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(bufferRing_);
    reg.ring_entries = bufferCount_;
    reg.bgid = kBufferGroup;
    if (const int err = io_uring_register_buf_ring(&ring_, &reg, 0); err < 0) {
      return "io_uring_register_buf_ring: " + systemText(-err);
    }
    io_uring_buf_ring_init(bufferRing_);
    for (unsigned id = 0; id < bufferCount_; ++id) {
      io_uring_buf_ring_add(bufferRing_, buffers_ + id * kUringBufferBytes, kUringBufferBytes,
                            static_cast<unsigned short>(id), bufferMask(), static_cast<int>(id));
    }
    io_uring_buf_ring_advance(bufferRing_, static_cast<int>(bufferCount_));
    return {};
  }

  // Whether this kernel has every request the transport makes.
  bool hasWhatIsUsed() {
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    if (probe == nullptr) return false;
    bool all = true;
    // IORING_OP_SOCKET came with multishot accept (Linux 5.19), which cannot be probed itself.
    for (int op :
         {IORING_OP_ACCEPT, IORING_OP_RECV, IORING_OP_SEND, IORING_OP_READ, IORING_OP_TIMEOUT,
          IORING_OP_TIMEOUT_REMOVE, IORING_OP_ASYNC_CANCEL, IORING_OP_MSG_RING, IORING_OP_SOCKET}) {
      all = all && io_uring_opcode_supported(probe, op);
    }
    io_uring_free_probe(probe);
    return all;
  }

  ConnectionCount& connections() { return connections_; }

  // Serves until told to stop; the first worker also accepts, and watches for stop signals.
  void run() {
    if (index_ == 0) {
      armAccept();
      armSignal();
    }
    while (!stop_) {
      const int rc = io_uring_submit_and_wait(&ring_, 1);
      if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
        return endServing({"io_uring_enter: " + systemText(-rc), 0});
      }
      unsigned head = 0, seen = 0;
      io_uring_cqe* cqe = nullptr;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        dispatch(cqe->user_data, cqe->res, cqe->flags);
      }
      io_uring_cq_advance(&ring_, seen);
      retryStarved();
    }
    io_uring_submit(&ring_);
  }

 private:
  static constexpr unsigned kRingEntries = 4096;
  static constexpr int kBufferGroup = 0;
  static constexpr std::size_t kSpareOutputs = 64;
  static inline const std::size_t kInPlaceBytes = std::string().capacity();

  std::size_t ringBytes() const { return bufferCount_ * sizeof(io_uring_buf); }
  int bufferMask() const { return static_cast<int>(bufferCount_ - 1); }

  // A free submission entry, submitting what is queued when there is none.
  io_uring_sqe* entry(std::uint64_t data) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    io_uring_sqe_set_data64(sqe, data);
    return sqe;
  }

  void dispatch(std::uint64_t data, int res, unsigned flags) {
    const auto tag = static_cast<Tag>(data & kTagBits);
    auto* c = reinterpret_cast<Connection*>(data & ~kTagBits);
    switch (tag) {
      case kRecv:
        return onRecv(Hold::adopt(*c), res, flags);
      case kSend:
        return onSend(Hold::adopt(*c), res);
      case kLingerEnd: {
        const Hold hold = Hold::adopt(*c);
        return finish(*hold);
      }
      case kAccept:
        return onAccept(res, flags);
      case kAcceptRetry:
        if (!accepting_ && !stopping_) armAccept();
        return;
      case kHandover:
        return start(res);
      case kHandedOver:
        if (res < 0) {  // the other worker never got it
          close(static_cast<int>((data >> 16) & 0xffffffff));
          shared_.workers[data >> 48]->connections().dropped();
        }
        return;
      case kStop:
        stop_ = true;
        return;
      case kSignal:
        return onSignal(res);
      case kStopCheck:
        return onStopCheck();
      case kIgnored:
        return;
    }
  }

  // --- connections ---------------------------------------------------------------------------

  void start(int fd) {
    if (fd < 0) return;
    if (!configureAccepted(fd)) {
      close(fd);
      connections_.dropped();
      return;
    }
    armRecv(*new Connection(fd, peerName(fd), shared_.routes, connections_));
  }

  // Asks for the next bytes, into a buffer the kernel takes from the ring when they come.
  void armRecv(Connection& c) {
    io_uring_sqe* sqe = entry(Hold(c).submit(kRecv));
    io_uring_prep_recv(sqe, c.fd, nullptr, kUringBufferBytes, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
  }

  void giveBack(unsigned id) {
    io_uring_buf_ring_add(bufferRing_, buffers_ + id * kUringBufferBytes, kUringBufferBytes,
                          static_cast<unsigned short>(id), bufferMask(), 0);
    io_uring_buf_ring_advance(bufferRing_, 1);
    ++givenBack_;
  }

  // Reads that found every buffer taken wait on a list (each place a Hold) and ask again after
  // the batch: as many as buffers came back during it, and at least one, oldest first. So a
  // burst costs a retry per buffer returned, not one per waiting read on every batch, and the
  // list always moves.
  void retryStarved() {
    std::size_t retries = std::max<std::size_t>(givenBack_, 1);
    givenBack_ = 0;
    while (retries > 0 && !starved_.empty()) {
      const Hold waiting = std::move(starved_.front());
      starved_.pop_front();
      if (waiting->closed) continue;  // let go here, and freed if nothing else holds it
      armRecv(*waiting);
      --retries;
    }
  }

  void onRecv(Hold c, int res, unsigned flags) {
    const bool hasBuffer = (flags & IORING_CQE_F_BUFFER) != 0;
    const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
    if (c->closed) {
      if (hasBuffer) giveBack(id);
      return;
    }
    if (res == -ENOBUFS) {
      starved_.push_back(std::move(c));
      return;
    }
    if (res < 0) {
      c->session.receiveError("read: " + systemText(-res));
      return finish(*c);
    }
    if (res == 0) return ended(*c);
    const std::string_view bytes(buffers_ + id * kUringBufferBytes, static_cast<std::size_t>(res));
    if (c->lingering) {
      giveBack(id);
      c->dropped += bytes.size();
      if (c->dropped > kMaxDrainBytes) return finish(*c);
      return armRecv(*c);
    }
    takeSpareOutput(*c);
    const bool keep = c->session.receive(bytes, c->out);  // keeps a copy of what it still needs
    giveBack(id);
    afterInput(*c, keep);
  }

  // Sends what the session answered, or reads on, or lingers once it wants no more.
  void afterInput(Connection& c, bool keep) {
    if (!c.out.empty())
      return send(c, keep ? Connection::After::kRead : Connection::After::kLinger);
    if (!keep) return linger(c);
    armRecv(c);
  }

  // The peer has closed its side: a last answer, if any, then the end.
  void ended(Connection& c) {
    takeSpareOutput(c);
    c.session.receiveEof(c.out);
    if (c.out.empty()) return finish(c);
    send(c, Connection::After::kClose);
  }

  void send(Connection& c, Connection::After after) {
    c.after = after;
    c.sent = 0;
    submitSend(c);
  }

  void submitSend(Connection& c) {
    io_uring_sqe* sqe = entry(Hold(c).submit(kSend));
    io_uring_prep_send(sqe, c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
  }

  void onSend(Hold c, int res) {
    if (c->closed) return;
    if (res < 0) {
      c->session.receiveError("write: " + systemText(-res));
      return finish(*c);
    }
    c->sent += static_cast<std::size_t>(res);
    if (c->sent < c->out.size()) return submitSend(*c);
    keepSpareOutput(*c);
    switch (c->after) {
      case Connection::After::kRead:
        if (c->session.paused()) {  // requests received already come before new bytes
          takeSpareOutput(*c);
          const bool keep = c->session.receive({}, c->out);
          return afterInput(*c, keep);
        }
        return armRecv(*c);
      case Connection::After::kLinger:
        return linger(*c);
      case Connection::After::kClose:
        return finish(*c);
    }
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

  // After the last answer: stop sending, and read what the peer still sends (within bounds, for
  // at most kLingerTime) so that closing does not reset the connection before the peer has read
  // the answer.
  void linger(Connection& c) {
    shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    static __kernel_timespec lingerTime = timespecOf(kLingerTime);
    io_uring_prep_timeout(entry(Hold(c).submit(kLingerEnd)), &lingerTime, 0, 0);
    armRecv(c);
  }

  // Closes the connection; what is in flight completes at once, and the last holder to let go
  // deletes it.
  void finish(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    shutdown(c.fd, SHUT_RDWR);  // a read in flight ends now
    if (c.lingering) {
      io_uring_prep_timeout_remove(entry(kIgnored),
                                   reinterpret_cast<std::uintptr_t>(&c) | kLingerEnd, 0);
    }
    close(c.fd);
  }

  static __kernel_timespec timespecOf(std::chrono::milliseconds t) {
    return {t.count() / 1000, (t.count() % 1000) * 1'000'000};
  }

  // --- accepting, and stopping (the first worker) --------------------------------------------

  void armAccept() {
    io_uring_prep_multishot_accept(entry(kAccept), shared_.listener, nullptr, nullptr,
                                   SOCK_CLOEXEC);
    accepting_ = true;
  }

  void onAccept(int res, unsigned flags) {
    if ((flags & IORING_CQE_F_MORE) == 0) accepting_ = false;
    if (res >= 0) {
      backoff_.succeeded();
      handOver(res);  // even while stopping: the peer is connected already
    }
    if (stopping_) {
      if (!accepting_) closeListener();
      return;
    }
    if (res >= 0) {
      if (!accepting_) armAccept();
      return;
    }
    if (!AcceptBackoff::isTemporary(-res)) return endServing({"accept: " + systemText(-res), 0});
    const auto delay = backoff_.failed(-res);
    retryAfter_ = timespecOf(delay);
    io_uring_prep_timeout(entry(kAcceptRetry), &retryAfter_, 0, 0);
  }

  // Gives the connection to the worker that serves the fewest.
  void handOver(int fd) {
    std::uint64_t best = 0;
    int fewest = shared_.workers[0]->connections().live();
    for (std::uint64_t i = 1; i < shared_.workers.size(); ++i) {
      const int n = shared_.workers[i]->connections().live();
      if (n < fewest) {
        best = i;
        fewest = n;
      }
    }
    Worker& target = *shared_.workers[best];
    target.connections().added();
    if (&target == this) return start(fd);
    io_uring_prep_msg_ring(
        entry(kHandedOver | (std::uint64_t{static_cast<unsigned>(fd)} << 16) | (best << 48)),
        target.ring_.ring_fd, static_cast<unsigned>(fd), kHandover, 0);
  }

  void armSignal() {
    if (shared_.signals < 0) return;
    io_uring_prep_read(entry(kSignal), shared_.signals, &signal_, sizeof signal_, 0);
  }

  // A stop signal: accepting ends and the listening socket closes at once (the accept request
  // is cancelled first, since it holds the socket); the answers under way then have
  // kStopGraceTime. A second signal ends serving at once.
  void onSignal(int res) {
    if (res != static_cast<int>(sizeof signal_)) return;  // the signals are left as they are
    const int signal = static_cast<int>(signal_.ssi_signo);
    if (stopping_) return endServing({{}, signal});
    stopping_ = true;
    stopSignal_ = signal;
    stopBy_ = std::chrono::steady_clock::now() + kStopGraceTime;
    if (accepting_) {
      io_uring_prep_cancel64(entry(kIgnored), kAccept, 0);
    } else {
      closeListener();
    }
    armSignal();
    armStopCheck();
  }

  void closeListener() {
    if (shared_.listener < 0) return;
    close(shared_.listener);
    shared_.listener = -1;
  }

  void armStopCheck() {
    static __kernel_timespec tick = timespecOf(kStopCheckInterval);
    io_uring_prep_timeout(entry(kStopCheck), &tick, 0, 0);
  }

  // While stopping: ends once no connection is left, or the grace is over.
  void onStopCheck() {
    int live = 0;
    for (const auto& w : shared_.workers) live += w->connections().live();
    if (live == 0 || std::chrono::steady_clock::now() >= stopBy_) {
      return endServing({{}, stopSignal_});
    }
    armStopCheck();
  }

  // Serving ends for every worker; the first ending recorded is the one reported.
  void endServing(Stopped why) {
    {
      std::lock_guard lock(shared_.mutex);
      if (shared_.stopped.failure.empty() && shared_.stopped.signal == 0) {
        shared_.stopped = std::move(why);
      }
    }
    for (const auto& w : shared_.workers) {
      if (w.get() != this) io_uring_prep_msg_ring(entry(kIgnored), w->ring_.ring_fd, 0, kStop, 0);
    }
    stop_ = true;
  }

  Shared& shared_;
  const std::uint64_t index_;
  const unsigned bufferCount_;
  io_uring ring_{};
  bool open_ = false;
  io_uring_buf_ring* bufferRing_ = nullptr;
  char* buffers_ = nullptr;
  std::size_t givenBack_ = 0;  // buffers given back during this batch
  ConnectionCount connections_;
  std::deque<Hold> starved_;
  std::vector<std::string> spareOutputs_;
  // The first worker's: accepting, and stopping.
  AcceptBackoff backoff_;
  __kernel_timespec retryAfter_{};
  signalfd_siginfo signal_{};
  std::chrono::steady_clock::time_point stopBy_{};
  int stopSignal_ = 0;
  bool accepting_ = false;
  bool stopping_ = false;
  bool stop_ = false;
};

}  // namespace

std::optional<Stopped> serveWithUring(int listener, std::span<const Route> routes, unsigned workers,
                                      const UringSettings& settings) {
  Shared shared;
  shared.routes = routes;
  shared.listener = listener;
  shared.signals = settings.signals;
  shared.bufferCount = settings.buffers;
  for (unsigned i = 0; i < workers; ++i) {
    auto worker = std::make_unique<Worker>(shared, i);
    if (!worker->open().empty() || (i == 0 && !worker->hasWhatIsUsed())) {
      if (i == 0) return std::nullopt;  // the epoll transport serves
      break;                            // as many workers as the limits allow
    }
    shared.workers.push_back(std::move(worker));
  }
  // Requests on a non-blocking file fail rather than wait on some kernels: the ring waits.
  const int flags = fcntl(listener, F_GETFL);
  if (flags >= 0) fcntl(listener, F_SETFL, flags & ~O_NONBLOCK);

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < shared.workers.size(); ++i) {
    threads.emplace_back([&worker = *shared.workers[i]] { worker.run(); });
  }
  shared.workers[0]->run();
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(shared.mutex);
  if (shared.stopped.failure.empty() && shared.stopped.signal == 0) {
    shared.stopped.failure = "serving stopped";
  }
  return shared.stopped;
}

}  // namespace server
