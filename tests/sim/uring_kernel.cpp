/*
 * Stands in for io_uring, the descriptors and the sockets under the server's uring Worker, in one
 * thread and on a simulated clock. A worker's calls queue entries on its SimRing; submitQueued()
 * hands them to the World as requests in flight, progress() completes them in a random order, and
 * post() returns the completions to the ring for the worker's next turn. World::run() interleaves
 * peers, kernel, workers and time by draws from one seeded generator, so adding or reordering a
 * draw changes what a seed does. A World must be current before a SimRing is made, since the ring
 * registers with it.
 */
#include "tests/sim/uring_kernel.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <utility>

#include "base/unique_fd.h"
#include "server/io/uring/transport.h"

namespace sim::uring {
namespace {

// The largest index, so that std::min() against it yields the first real position found.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Steps in which no peer moves a byte or ends: a run that takes them acts without end and gets
// nowhere (kStill finds one in which nothing acts). The bound is on the steps between moves, not
// on a run's steps: a peer that reads a byte at a time takes a few steps for each of its bytes,
// and its answers may be any number of pages.
constexpr std::size_t kStillSteps = 1'000'000;
// Longer than any timer of the transport's (a linger, the accept back-off's longest delay): a run
// in which nothing moves for this long waits forever.
constexpr std::chrono::seconds kStill{10};
// Once every peer has ended, every connection must be freed within this much simulated time:
// a linger and its tick, and room for the batches in between.
constexpr auto kEndBound = server::kLingerTime + server::kLingerTick + std::chrono::seconds(2);

const char* kindName(Request::Kind kind) {
  switch (kind) {
    case Request::kReads:
      return "reads";
    case Request::kSend:
      return "send";
    case Request::kPoll:
      return "poll";
    case Request::kTimeout:
      return "timeout";
    case Request::kAccept:
      return "accept";
    case Request::kRead:
      return "read";
    case Request::kCancel:
      return "cancel";
    case Request::kMessage:
      return "message";
  }
  return "?";
}

}  // namespace

// The ring.

SimRing::SimRing(unsigned bufferCount)
    : world_(*World::current),
      bufferCount_(bufferCount),
      memory_(std::size_t{bufferCount} * kBufferBytes),
      taken_(bufferCount, false) {
  // The free list is a queue: buffers go out from the front in the order 0, 1, 2 and return at the
  // back, so one just given back is the last to be reused.
  for (unsigned id = 0; id < bufferCount; ++id) free_.push_back(id);
  world_.add(*this);
}

SimRing::~SimRing() { world_.remove(*this); }

// This and the calls below only record an entry. Nothing reaches the World before submitQueued(),
// which lets checkSendOrder() inspect a turn's sends while they are still queued.
void SimRing::reads(int fd, std::uint64_t data) {
  queued_.push_back({.kind = Request::kReads, .fd = fd, .data = data});
}
void SimRing::send(int fd, const char* bytes, std::size_t size, int flags, std::uint64_t data) {
  queued_.push_back({.kind = Request::kSend,
                     .fd = fd,
                     .data = data,
                     .bytes = bytes,
                     .size = size,
                     .flags = flags});
}
void SimRing::poll(int fd, unsigned events, std::uint64_t data) {
  // progress() models writability alone, so another event would wait for something that is not
  // simulated.
  if (events != POLLOUT) world_.fault("a poll for other than POLLOUT");
  queued_.push_back({.kind = Request::kPoll, .fd = fd, .data = data});
}
void SimRing::timeout(const __kernel_timespec& wait, std::uint64_t data) {
  queued_.push_back({.kind = Request::kTimeout, .data = data, .wait = wait});
}
void SimRing::accept(int fd, int flags, std::uint64_t data) {
  queued_.push_back({.kind = Request::kAccept, .fd = fd, .data = data, .flags = flags});
}
void SimRing::read(int fd, void* into, unsigned size, std::uint64_t data) {
  queued_.push_back({.kind = Request::kRead, .fd = fd, .data = data, .size = size, .into = into});
}
void SimRing::cancel(std::uint64_t target, std::uint64_t data) {
  queued_.push_back({.kind = Request::kCancel, .cancel = true, .data = data, .target = target});
}
// Two completions come of one message: `target` holds the data the receiving ring sees, together
// with `res`, and `data` holds the sender's own.
void SimRing::message(const SimRing& to, std::uint64_t data, int res, std::uint64_t ownData) {
  queued_.push_back({.kind = Request::kMessage,
                     .message = true,
                     .data = ownData,
                     .target = data,
                     .to = &to,
                     .res = res});
}

// `res` is the completion's result, the number of bytes placed in the buffer. The view points into
// the ring's memory, so it must not be used after giveBack(id), when a later read may overwrite
// the bytes.
std::string_view SimRing::bytes(unsigned id, int res) const {
  if (id >= bufferCount_ || !taken_[id] || res <= 0 ||
      static_cast<std::size_t>(res) > kBufferBytes) {
    world_.fault("the bytes of buffer " + std::to_string(id) + " read, which holds none");
    return {};
  }
  return {memory_.data() + std::size_t{id} * kBufferBytes, static_cast<std::size_t>(res)};
}

void SimRing::giveBack(unsigned id) {
  // The taken flag catches a buffer given back twice, which would otherwise stand in the free list
  // twice and be handed to two reads at once.
  if (id >= bufferCount_ || !taken_[id]) {
    world_.fault("buffer " + std::to_string(id) + " given back, which was not taken");
    return;
  }
  taken_[id] = false;
  free_.push_back(id);
  ++givenBack_;
}

bool SimRing::takeBuffer(unsigned& id) {
  if (free_.empty()) return false;
  id = free_.front();
  free_.erase(free_.begin());
  taken_[id] = true;
  return true;
}

// The two lists grow together, so that an entry of cqAbout_ describes the completion at the same
// position in cq_.
void SimRing::post(Cqe cqe, const About& about) {
  cq_.push_back(cqe);
  cqAbout_.push_back(about);
}

void SimRing::submitQueued() {
  std::vector<Queued> queued = std::move(queued_);
  queued_.clear();
  // sendsFrom_ is an index into queued_, which is empty again from here.
  sendsFrom_ = 0;
  for (const Queued& q : queued) {
    // Cancels and messages are answered at once and do not become requests in flight; the other
    // kinds go through World::start().
    if (q.cancel) {
      world_.cancel(*this, q.target, q.data);
      continue;
    }
    if (q.message) {
      const_cast<SimRing*>(q.to)->post({q.target, q.res, 0}, {Request::kMessage, 0, q.res});
      ++World::reached.handovers;
      post({q.data, 0, 0}, {Request::kMessage, 0, 0});
      continue;
    }
    auto r = std::make_unique<Request>();
    r->kind = q.kind;
    r->data = q.data;
    r->bytes = q.bytes;
    r->size = q.size;
    r->flags = q.flags;
    r->into = q.into;
    if (q.kind == Request::kTimeout) {
      // The wait is relative, and is counted from the submission on the simulated clock, not from
      // the moment the worker queued it.
      r->deadline = Clock::now() + std::chrono::seconds(q.wait.tv_sec) +
                    std::chrono::nanoseconds(q.wait.tv_nsec);
    } else {
      // The number is resolved once, here. From now on the request holds the File itself, so
      // closing the descriptor and reusing its number cannot turn the request to another
      // connection.
      r->file = world_.file(q.fd, kindName(q.kind));
      if (!r->file) {
        post({q.data, -EBADF, 0}, {q.kind, 0, -EBADF});
        continue;
      }
    }
    world_.start(*this, std::move(r));
  }
}

// A send's place in the batch's order (server/io/uring/sends.h): taken at its first completion in
// the batch that places it (a send's, but for -EAGAIN, or a poll's), else at one of its reads' (an
// answer made ready). A pair of sends whose places cannot have been in the order they went is a
// fault.
std::string SimRing::checkSendOrder() const {
  // The earliest and latest completions at which the connection can have taken its place. Reads at
  // 2 and 5 with no send or poll give 2 to 5, since either may have made the answer ready; a
  // send's completion at 4 as well gives 2 to 4.
  struct Place {
    std::size_t file, first, last;
  };
  std::vector<Place> places;
  for (std::size_t i = sendsFrom_; i < queued_.size(); ++i) {
    const Queued& q = queued_[i];
    if (q.kind != Request::kSend) continue;
    const File* f = world_.at(q.fd);
    if (f == nullptr) continue;
    std::size_t send = kNone, firstRead = kNone, lastRead = kNone;
    for (std::size_t j = 0; j < batch_.size(); ++j) {
      const About& a = batch_[j];
      if (a.file != f->id) continue;
      if ((a.kind == Request::kSend && a.res != -EAGAIN) || a.kind == Request::kPoll) {
        send = std::min(send, j);
      } else if (a.kind == Request::kReads) {
        firstRead = std::min(firstRead, j);
        lastRead = j;
      }
    }
    // No completion in this batch explains the send, so there is no place to compare.
    if (send == kNone && firstRead == kNone) continue;
    places.push_back({f->id, std::min(send, firstRead), send != kNone ? send : lastRead});
  }
  for (std::size_t a = 0; a < places.size(); ++a) {
    for (std::size_t b = a + 1; b < places.size(); ++b) {
      // Only ranges that cannot be reconciled are faults. If A was queued before B, A at 4 to 4
      // and B at 1 to 2 fail, while A at 2 to 5 and B at 3 to 3 pass, as A may have taken its
      // place at 2.
      if (places[b].last < places[a].first) {
        return "the batch's sends out of order: connection " + std::to_string(places[b].file) +
               " took its place at completion " + std::to_string(places[b].last) +
               ", before connection " + std::to_string(places[a].file) + " at " +
               std::to_string(places[a].first) + ", but was sent after it";
      }
    }
  }
  return {};
}

// The kernel's calls.

void SimKernel::close(int fd) { World::current->close(fd); }
void SimKernel::shutdown(int fd, int how) { World::current->shutdown(fd, how); }
std::string SimKernel::peerName(int fd) { return World::current->peerName(fd); }

// Becomes current and resets the clock before anything else is made, because the rings and
// SimKernel's static calls find their World through `current`.
World::World(std::uint64_t seed) : random_(seed * 0x2545f4914f6cdd1dULL + 1), seed_(seed) {
  current = this;
  Clock::reset();
  // Repeated entries weight the draw: 1 and 2 come up in a quarter of the seeds each, the other
  // sizes in an eighth each. Small pools make reads run out of buffers often.
  static constexpr unsigned kBuffers[] = {1, 1, 2, 2, 4, 8, 16, 256};
  buffers_ = kBuffers[random_.below(std::size(kBuffers))];
  workers_ = random_.chance(30) ? 2 : 1;
  chances_.inlineCompletion = static_cast<unsigned>(random_.below(80));
  chances_.shortSend = static_cast<unsigned>(random_.below(40));
  chances_.endReads = static_cast<unsigned>(random_.below(10));
  chances_.acceptFails = random_.chance(30) ? static_cast<unsigned>(random_.between(5, 40)) : 0;
  // run() compares this and `stops` with a draw below 1000, so a value of 5 means about 5 steps in
  // a thousand. Many seeds leave them at 0, which turns the event off.
  chances_.resets = random_.chance(20) ? static_cast<unsigned>(random_.between(1, 5)) : 0;
  chances_.stops = random_.chance(30) ? static_cast<unsigned>(random_.between(1, 10)) : 0;
  chances_.cancelRace = static_cast<unsigned>(random_.below(60));
  peersTotal_ = random_.between(1, 8);
  // Three empty slots keep numbers 0 to 2 out of use; allocate() starts at 3, so the signals'
  // descriptor is 3 and the listening socket 4.
  fds_.resize(3);  // standard input, output and error
  signals_ = allocate(
      std::make_shared<File>(File{.kind = File::kSignals, .link = nullptr, .peerName = {}}));
  listening_ = allocate(
      std::make_shared<File>(File{.kind = File::kListening, .link = nullptr, .peerName = {}}));
}

World::~World() {
  inFlight_.clear();
  // A World made later may already be current, and must stay so.
  if (current == this) current = nullptr;
}

void World::remove(SimRing& ring) {
  rings_.erase(std::remove(rings_.begin(), rings_.end(), &ring), rings_.end());
}

// Gives the lowest free number, as POSIX does. A closed connection's number therefore soon belongs
// to a new one, which exposes a worker that mistakes a late completion for the new connection's.
int World::allocate(std::shared_ptr<File> file) {
  for (std::size_t n = 3; n < fds_.size(); ++n) {
    if (!fds_[n]) {
      file->number = static_cast<int>(n);
      fds_[n] = std::move(file);
      return static_cast<int>(n);
    }
  }
  file->number = static_cast<int>(fds_.size());
  fds_.push_back(std::move(file));
  return static_cast<int>(fds_.size() - 1);
}

std::shared_ptr<File> World::file(int fd, const char* call) {
  if (at(fd) == nullptr) {
    fault(std::string(call) + " on descriptor " + std::to_string(fd) + ", which is not open");
    return nullptr;
  }
  // The shared pointer keeps the File alive for its holder after close() has emptied the slot.
  return fds_[static_cast<std::size_t>(fd)];
}

void World::close(int fd) {
  const std::shared_ptr<File> f = file(fd, "close");
  if (!f) return;
  // The number is free at once, but the connection is not closed yet if requests are in flight on
  // it: each holds a reference, and letGo() closes the link when the last one completes.
  fds_[static_cast<std::size_t>(fd)] = nullptr;
  f->open = false;
  letGo(*f);
}

void World::shutdown(int fd, int how) {
  const std::shared_ptr<File> f = file(fd, "shutdown");
  if (!f || f->kind != File::kSocket) return;
  // After this a send completes with -EPIPE. With SHUT_RDWR a waiting read also completes with 0,
  // but only once the bytes already received have been read.
  f->shutWrite = true;
  f->link->serverShutdown();
  if (how == SHUT_RDWR) f->shutRead = true;
}

std::string World::peerName(int fd) {
  const std::shared_ptr<File> f = file(fd, "getpeername");
  return f ? f->peerName : "unknown peer";
}

// A socket's last reference gone: its connection is closed, the end after what was sent.
void World::letGo(File& f) {
  // The kind is tested before the link is used, as the signals' and listening files have none.
  if (--f.references == 0 && f.kind == File::kSocket) f.link->serverClose();
}

// Takes the reference that complete() lets go with the last completion. The request may complete
// within this call, and its entry be gone when it returns.
void World::start(SimRing& ring, std::unique_ptr<Request> request) {
  if (request->file) ++request->file->references;
  inFlight_.push_back({&ring, std::move(request)});
  if (random_.chance(chances_.inlineCompletion)) progress(inFlight_.size() - 1, true);
}

// Looks only at the same ring's requests, by their data, and passes over those already cancelled.
// With no match the cancel gets -ENOENT.
void World::cancel(SimRing& ring, std::uint64_t target, std::uint64_t data) {
  auto find = [&]() -> std::size_t {
    for (std::size_t i = 0; i < inFlight_.size(); ++i) {
      if (inFlight_[i].ring == &ring && inFlight_[i].request->data == target &&
          !inFlight_[i].request->cancelled) {
        return i;
      }
    }
    return kNone;
  };
  std::size_t i = find();
  if (i != kNone && random_.chance(chances_.cancelRace)) {
    reached.cancelRaces += progress(i, false);  // the completion it cancels comes first
    // The progress made may have erased the entry and shifted the others, so the index is looked
    // up again. Reads that delivered a piece and go on are still found, and are cancelled after
    // it.
    i = find();
  }
  if (i == kNone) {
    ring.post({data, -ENOENT, 0}, {Request::kCancel, 0, -ENOENT});
    return;
  }
  // Only marks the target: its own completion comes later, from progress(), so a worker must
  // expect two completions and keep the target's memory until the second.
  inFlight_[i].request->cancelled = true;
  ring.post({data, 0, 0}, {Request::kCancel, 0, 0});
}

// Posts one completion. Unless it is the last, the request stays in flight with its reference;
// otherwise the entry is erased, which makes `f`, and any index behind it, invalid.
void World::complete(std::size_t i, int res, unsigned flags, bool last) {
  InFlight& f = inFlight_[i];
  // Connections are numbered from 1, so 0 marks a completion that belongs to none and
  // checkSendOrder() matches it with no send.
  const std::size_t file =
      f.request->file && f.request->file->kind == File::kSocket ? f.request->file->id : 0;
  f.ring->post({f.request->data, res, flags}, {f.request->kind, file, res});
  // The request's own file is closed and its number is held by another file: the case in which a
  // completion arrives for a reused descriptor.
  if (const File* x = f.request->file.get(); x != nullptr && !x->open && at(x->number) != nullptr) {
    ++reached.lateAfterReuse;
  }
  reached.noBuffers += res == -ENOBUFS;
  reached.wouldBlock += res == -EAGAIN;
  reached.interrupted += res == -EINTR;
  if (!last) return;
  if (f.request->file) letGo(*f.request->file);
  inFlight_.erase(inFlight_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Completes request `i` if its state allows and says whether it did; false leaves it waiting. Each
// case returns straight after complete(), which may have destroyed the request that `r` refers to.
bool World::progress(std::size_t i, bool inlineOnly) {
  Request& r = *inFlight_[i].request;
  SimRing& ring = *inFlight_[i].ring;
  File* file = r.file.get();
  // What is in flight on a closed descriptor comes late, as the number may be reused meanwhile.
  if (file != nullptr && !file->open && !random_.chance(3)) return false;
  // Null for timeouts and for the signals' and listening files; only the cases for sockets use it.
  Link* link = file != nullptr ? file->link.get() : nullptr;
  switch (r.kind) {
    case Request::kReads: {
      if (r.cancelled) return complete(i, -ECANCELED, 0, true), true;
      // The reset is checked before the bytes, so what the peer sent but the server had not read
      // is lost.
      if (link->reset) return complete(i, -ECONNRESET, 0, true), true;
      if (!link->toServer.bytes.empty()) {
        unsigned id = 0;
        // A buffer is taken only when there are bytes, so waiting reads hold none. Without a free
        // one the request ends with -ENOBUFS, but the bytes stay in the link for the reads asked
        // for next.
        if (!ring.takeBuffer(id)) return complete(i, -ENOBUFS, 0, true), true;
        std::string piece;
        // Half the time the limit is a random size, so that a request arrives split at places the
        // worker cannot foresee.
        const std::size_t most =
            random_.chance(50) ? SimRing::kBufferBytes : random_.between(1, SimRing::kBufferBytes);
        link->toServer.read(piece, most);
        std::memcpy(ring.buffer(id), piece.data(), piece.size());
        // Without IORING_CQE_F_MORE the repeated read is over although the connection is well, and
        // the worker must ask for reads again.
        const bool more = !random_.chance(chances_.endReads);
        const unsigned flags =
            IORING_CQE_F_BUFFER | (id << IORING_CQE_BUFFER_SHIFT) | (more ? IORING_CQE_F_MORE : 0);
        complete(i, static_cast<int>(piece.size()), flags, !more);
        return true;
      }
      // Reached only when no bytes are left, so the end is reported after all that came before it.
      if (link->toServer.ended || file->shutRead) return complete(i, 0, 0, true), true;
      return false;
    }
    case Request::kSend: {
      if (r.cancelled) return complete(i, -ECANCELED, 0, true), true;
      if (r.interrupted) return complete(i, -EINTR, 0, true), true;
      if (link->reset) {
        return complete(i, random_.chance(50) ? -ECONNRESET : -EPIPE, 0, true), true;
      }
      if (file->shutWrite) return complete(i, -EPIPE, 0, true), true;
      if (link->peerClosed) {  // the bytes go, and the peer's socket answers with a reset
        // The send reports full success although the peer gets nothing; the loss shows only in the
        // requests that complete after the drop.
        const int n = static_cast<int>(r.size);
        link->drop();
        return complete(i, n, 0, true), true;
      }
      const std::size_t room = link->toPeer.room();
      if (room == 0) {  // a send through the ring takes nothing from O_NONBLOCK
        // With MSG_DONTWAIT a full window ends the send at once with -EAGAIN; without it the send
        // stays in flight until the peer has read something.
        if ((r.flags & MSG_DONTWAIT) != 0) return complete(i, -EAGAIN, 0, true), true;
        return false;
      }
      // With 10000 bytes to send and room for 4096, at most 4096 go, and a short send may cut that
      // further. The test for n > 1 keeps at least one byte going, so a send that completes here
      // makes progress.
      std::size_t n = std::min(room, r.size);
      if (n > 1 && random_.chance(chances_.shortSend)) n = random_.between(1, n - 1);
      reached.shortSends += n < r.size;
      // The bytes are read from the sender's memory now, not at submission, so that memory must
      // stay alive and unchanged until the send completes.
      link->toPeer.write(std::string_view(r.bytes, n));
      return complete(i, static_cast<int>(n), 0, true), true;
    }
    case Request::kPoll:
      if (r.cancelled) return complete(i, -ECANCELED, 0, true), true;
      if (link->reset) return complete(i, POLLERR | POLLHUP, 0, true), true;
      if (link->toPeer.room() > 0 || file->shutWrite) return complete(i, POLLOUT, 0, true), true;
      return false;
    case Request::kTimeout:
      // A timer does not complete while it is being submitted, even one whose wait is zero.
      if (inlineOnly || Clock::now() < r.deadline) return false;
      return complete(i, -ETIME, 0, true), true;
    case Request::kAccept: {
      if (r.cancelled) return complete(i, -ECANCELED, 0, true), true;
      if (listenQueue_.empty()) return false;
      // A failed accept leaves the peer at the head of the queue, so a later accept still gets it.
      if (random_.chance(chances_.acceptFails)) {
        ++reached.acceptFailures;
        return complete(i, -EMFILE, 0, true), true;
      }
      const std::size_t peer = listenQueue_.front();
      listenQueue_.pop_front();
      auto socket = std::make_shared<File>(File{.kind = File::kSocket,
                                                .id = peer + 1,
                                                .link = links_[peer],
                                                .peerName = peerNames_[peer],
                                                .nonBlocking = (r.flags & SOCK_NONBLOCK) != 0});
      // One accept takes one connection; the next peer waits until the worker asks again.
      return complete(i, allocate(std::move(socket)), 0, true), true;
    }
    case Request::kRead: {
      if (r.cancelled) return complete(i, -ECANCELED, 0, true), true;
      if (file->kind != File::kSignals) {
        fault("a read of a descriptor other than the signals'");
        return complete(i, -EINVAL, 0, true), true;
      }
      // Each pending signal satisfies one read; until one is pending the read waits.
      if (pendingSignals_ == 0 || r.size < sizeof(signalfd_siginfo)) return false;
      --pendingSignals_;
      signalfd_siginfo info{};
      info.ssi_signo = SIGTERM;
      std::memcpy(r.into, &info, sizeof info);
      return complete(i, static_cast<int>(sizeof info), 0, true), true;
    }
    // Both kinds are answered at submission, so they are not found in flight.
    case Request::kCancel:
    case Request::kMessage:
      break;
  }
  return false;
}

// False does not prove that the kernel is stuck: the four tries may have hit only requests that
// wait. The caller therefore counts many idle steps before it moves the clock.
bool World::kernelStep() {
  if (inFlight_.empty()) return false;
  // A few tries at random requests: completions come in no order of their submission.
  for (int tries = 0; tries < 4; ++tries) {
    if (progress(random_.below(inFlight_.size()), false)) return true;
  }
  return false;
}

void World::connectPeer() {
  // The index is shared by links_, peerNames_ and peers_, and goes into listenQueue_ for the
  // accept to look up. The link is on the heap, so the peer's reference to it survives the growth
  // of links_.
  const std::size_t peer = peersStarted_++;
  links_.push_back(std::make_shared<Link>());
  peerNames_.push_back("10.0.0." + std::to_string(peer + 1) + ":" + std::to_string(40000 + peer));
  const bool slow = random_.chance(40);
  peers_.push_back(
      std::make_unique<Peer>(*links_.back(), Script::draw(random_, 6, slow), peerNames_.back()));
  listenQueue_.push_back(peer);
  nextArrival_ =
      Clock::now() + std::chrono::milliseconds(random_.below(random_.chance(50) ? 1200 : 50));
}

void World::resetOne() {
  if (links_.empty()) return;
  // Draws from every link so far, including those not yet accepted. One that is already reset or
  // closed by the server makes this call do nothing.
  Link& link = *links_[random_.below(links_.size())];
  if (!link.reset && !link.serverClosed) {
    link.drop();
    ++reached.resets;
  }
}

void World::stopAndContinue() {
  for (InFlight& f : inFlight_) {
    // Each send in flight will end with -EINTR before it has written any byte, so the worker has
    // to send the same bytes again. Other requests are not touched.
    if (f.request->kind == Request::kSend) f.request->interrupted = true;
  }
}

std::size_t World::livePeers() const {
  std::size_t n = 0;
  for (const auto& p : peers_) n += p->done() ? 0U : 1U;
  return n;
}

std::string World::describe() const {
  std::string d = "seed " + std::to_string(seed_) + ": " + std::to_string(workers_) + " workers, " +
                  std::to_string(buffers_) + " buffers each, " + std::to_string(peersTotal_) +
                  " peers, after " + std::to_string(steps_) + " steps";
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    d += "\n  peer " + std::to_string(i + 1) + ": " + peers_[i]->describe();
  }
  for (const InFlight& f : inFlight_) {
    if (f.request->file && f.request->file->kind == File::kSocket) {
      d += "\n  in flight: " + std::string(kindName(f.request->kind)) + " of connection " +
           std::to_string(f.request->file->id);
    }
  }
  return d;
}

// Returns the first thing left behind, or an empty string. The signals' descriptor and requests
// without a connection, such as a timer, may remain.
std::string World::endChecks(std::size_t liveConnections) {
  if (liveConnections != 0) {
    return std::to_string(liveConnections) + " connections never freed";
  }
  for (const SimRing* ring : rings_) {
    if (ring->freeBuffers() != ring->bufferCount()) {
      return std::to_string(ring->bufferCount() - ring->freeBuffers()) +
             " provided buffers never given back";
    }
  }
  for (std::size_t n = 0; n < fds_.size(); ++n) {
    if (fds_[n] && fds_[n]->kind == File::kSocket) {
      return "descriptor " + std::to_string(n) + " of connection " + std::to_string(fds_[n]->id) +
             " left open";
    }
  }
  if (at(listening_) != nullptr) return "the listening socket left open";
  for (const InFlight& f : inFlight_) {
    if (f.request->file && f.request->file->kind == File::kSocket) {
      return std::string("a request left in flight on a connection: ") + kindName(f.request->kind);
    }
  }
  return {};
}

// Builds the workers, runs random steps until they have all stopped or something fails, then
// checks what is left. Returns an empty string, or the fault followed by describe().
std::string World::run() {
  using Worker = server::uring::Worker<SimKernel>;
  // Left to leak when a run fails: its connections may still be held by requests in flight.
  auto* group = new Worker::Group;
  for (std::size_t i = 0; i < workers_; ++i) {
    group->add(std::make_unique<Worker>(*group, i, routes(), buffers_));
  }
  // The number exists only in this World, so it must be released on every path out, before the
  // destructor could close a real descriptor of that number.
  base::UniqueFd listener(listening_);
  auto* listening = new server::uring::Listening<SimKernel>(listener, group->size());
  for (const auto& w : *group) w->accept(*listening);
  (*group)[0].watch(signals_);
  for (const auto& w : *group) {
    if (!w->begin()) fault("a worker did not begin");
  }
  // Accepts, the signal watch and what begin() queued take effect only here, once all workers have
  // begun.
  for (SimRing* ring : rings_) ring->submitQueued();

  auto live = [&] {
    std::size_t n = 0;
    for (const auto& w : *group) n += static_cast<std::size_t>(w->connections().live());
    return n;
  };
  bool signalled = false;
  Clock::time_point endBy{};
  std::size_t idle = 0;
  Clock::time_point lastMoved = Clock::now();
  std::size_t progress = 0;
  std::size_t progressAt = 0;
  while (fault_.empty()) {
    // The count restarts whenever the peers' progress is seen to have changed. It is sampled every
    // 256 steps, so the limit may be reached up to 255 steps early or late.
    if (++steps_ - progressAt > kStillSteps) {
      fault("the run did not end: no peer moved for " + std::to_string(kStillSteps) +
            " steps (a connection that spins, or waits forever?)");
      break;
    }
    if (steps_ % 256 == 0) {  // often enough for the bound, seldom enough to cost nothing
      std::size_t now = 0;
      for (const auto& p : peers_) now += p->progress();
      if (now != progress) {
        progress = now;
        progressAt = steps_;
      }
    }
    for (const auto& p : peers_) {
      if (!p->fault().empty()) fault(p->fault());
    }
    if (!fault_.empty()) break;
    bool stopped = true;
    for (const auto& w : *group) stopped = stopped && w->stopped();
    if (stopped) break;
    if (peersStarted_ == peersTotal_ && livePeers() == 0) {
      // Fixed at the first step that finds every peer done, so later steps do not push the
      // deadline on.
      if (endBy == Clock::time_point{}) endBy = Clock::now() + kEndBound;
      // The stop signal once every connection has been accepted and has ended: one accepted
      // during the stop may be cut by its end, as one still waiting to be accepted would be.
      if (!signalled && live() == 0 && listenQueue_.empty()) {
        signalled = true;
        // Lets the first worker's read of the signals' descriptor complete with SIGTERM, which
        // starts the stop.
        ++pendingSignals_;
      } else if (!signalled && Clock::now() > endBy) {
        fault(std::to_string(live()) + " connections still served " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(kEndBound).count()) +
              " ms after every peer ended (waiting forever)");
        break;
      }
    }
    bool acted = false;
    // Of 100 steps about 30 go to a peer, 6 to an arrival, 39 to the kernel, 20 to a worker and 5
    // to the clock. A pick with nothing to do counts as idle.
    const std::size_t pick = random_.below(100);
    // Resets and stops are drawn apart from the pick and do not count as acting, so they cannot
    // hide a run that stands still.
    if (chances_.resets > 0 && random_.below(1000) < chances_.resets) resetOne();
    if (chances_.stops > 0 && random_.below(1000) < chances_.stops) stopAndContinue();
    if (pick < 30) {
      std::vector<Peer*> active;
      for (const auto& p : peers_) {
        if (!p->done()) active.push_back(p.get());
      }
      if (!active.empty()) acted = active[random_.below(active.size())]->act(random_);
    } else if (pick < 36) {
      if (peersStarted_ < peersTotal_ && Clock::now() >= nextArrival_) {
        connectPeer();
        acted = true;
      }
    } else if (pick < 75) {
      acted = kernelStep();
    } else if (pick < 95) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < group->size(); ++i) {
        if (!(*group)[i].stopped() && (*group)[i].ring().hasCompletions()) ready.push_back(i);
      }
      if (!ready.empty()) {
        Worker& w = (*group)[ready[random_.below(ready.size())]];
        w.turn();
        // The check must come between the turn and submitQueued(), which empties the queue it
        // reads.
        if (std::string out = w.ring().checkSendOrder(); !out.empty()) fault(out);
        w.ring().submitQueued();
        acted = true;
      }
    } else {
      Clock::advance(std::chrono::microseconds(random_.below(5000)));
    }
    idle = acted ? 0 : idle + 1;
    if (acted) {
      lastMoved = Clock::now();
    } else if (Clock::now() - lastMoved > kStill) {
      fault("nothing moved for " + std::to_string(kStill.count()) +
            " s of simulated time (connections waiting forever)");
      break;
    }
    // After more than 50 idle steps in a row the clock jumps to the earliest of 10 ms from now,
    // the next arrival and the nearest timer. At 100 ms, with an arrival at 104 and a timer at
    // 107, it goes to 104. An arrival already due counts as now.
    if (idle > 50) {  // nothing moves: time does, to the next timer (or a little)
      Clock::time_point next = Clock::now() + std::chrono::milliseconds(10);
      if (peersStarted_ < peersTotal_) next = std::min(next, std::max(nextArrival_, Clock::now()));
      for (const InFlight& f : inFlight_) {
        if (f.request->kind == Request::kTimeout) next = std::min(next, f.request->deadline);
      }
      Clock::advanceTo(next);
      idle = 0;
    }
  }
  // A worker may stop before its cancelled accept has let go of the listening socket: the
  // caller's descriptor closes it then, as serve() returns.
  if (listener.get() >= 0) close(listener.release());
  // Checked only after the listening socket has been closed above, since endChecks() reports one
  // that is still open.
  if (fault_.empty()) fault(endChecks(live()));
  if (fault_.empty() && livePeers() != 0) fault("serving ended before its peers");
  if (!fault_.empty()) {
    listener.release();
    return fault_ + "\n" + describe();
  }
  listener.release();
  delete listening;
  delete group;
  return {};
}

}  // namespace sim::uring
