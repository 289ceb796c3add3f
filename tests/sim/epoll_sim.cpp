/*
 * Plays the kernel and the event loop for the server code, with time and chance under the seed's
 * control. A wait parks its handler in a slot of the World; poll() moves handlers whose condition
 * holds into the ready queue, and step() runs them one at a time in random order. Reads, sends and
 * closes act on the Link at once, while their wakes and cancellations go through the queue. The
 * random choices share one generator, so adding, removing or reordering a draw changes what an
 * existing seed replays.
 */
#include "tests/sim/epoll_sim.h"

#include <algorithm>
#include <csignal>

namespace sim {

using server::epoll::Moved;

// One tally for the whole process; a new World does not clear it.
Seen& seen() {
  static Seen s;
  return s;
}

std::string Seen::describe() const {
  return "short reads " + std::to_string(shortReads) + ", empty reads " +
         std::to_string(emptyReads) + ", ends read " + std::to_string(ends) + ", reads reset " +
         std::to_string(resetReads) + ", short sends " + std::to_string(shortSends) +
         ", full sends (EAGAIN) " + std::to_string(fullSends) + ", sends reset " +
         std::to_string(resetSends) + ", EPIPE " + std::to_string(brokenSends) +
         ", spurious wakes " + std::to_string(spuriousWakes) + ", waits cancelled " +
         std::to_string(cancelledWaits) + ", readiness queued at a close " +
         std::to_string(readyWhenClosed) + ", timers fired " + std::to_string(timersFired) +
         ", timers cancelled " + std::to_string(timersCancelled) + ", stops " +
         std::to_string(stops) + ", accepted " + std::to_string(accepted) + ", accepts failed " +
         std::to_string(acceptsFailed) + ", refused by the reserve " + std::to_string(refused) +
         ", stop signals " + std::to_string(signals);
}

std::size_t World::readyFor(std::size_t i) const {
  std::size_t n = 0;
  // Cancelled waits carry ECANCELED and are not counted, nor are tasks posted without a socket.
  for (const Ready& r : ready_) n += r.socket == i && r.result == 0;
  return n;
}

World::World(std::uint64_t seed) : random_(seed) {
  // The clock is shared by the whole process, so Worlds must follow one another and not overlap.
  Clock::reset();
  start_ = Clock::now();
  // Each run its own weather: from calm (whole reads and sends) to rough.
  const int rough = static_cast<int>(pick(4));
  // In 1,000ths: rough runs from 0 to 3, so a value of 2 cuts 300 of every 1,000 eligible reads
  // short, and 0 cuts none.
  odds_.shortRead = rough * 150;
  odds_.shortSend = rough * 150;
  odds_.spurious = static_cast<int>(pick(3)) * 50;
  odds_.stop = static_cast<int>(pick(2)) * 5;
  odds_.acceptFails = static_cast<int>(pick(3)) * 100;
  // The listener takes the first descriptor: from 2, some connections fall in the reserve.
  odds_.reserveFrom = chance(300) ? 2 + static_cast<int>(pick(4)) : 1 << 20;
}

World::~World() { teardown(); }

void World::teardown() {
  for (;;) {  // what a handler's end closes may queue more
    // Handlers are moved out of the World before they are destroyed. Their destruction may close
    // streams, which posts cancelled waits to ready_, and that must not happen while these
    // containers are being walked. They die with gone at the end of each pass.
    std::vector<Task> gone;
    for (Ready& r : ready_) gone.push_back(std::move(r.task));
    ready_.clear();
    for (auto& [id, t] : timers_) gone.push_back(std::move(t.task));
    timers_.clear();
    for (Socket& s : sockets_) {
      if (s.readWait) gone.push_back(std::move(s.readWait));
      if (s.writeWait) gone.push_back(std::move(s.writeWait));
    }
    if (signalWait_) gone.push_back(std::move(signalWait_));
    // The accept handler is destroyed in place and never enters gone, so this flag is what forces
    // another pass after it.
    const bool accepting = acceptWait_ != nullptr;
    acceptWait_.reset();
    if (gone.empty() && !accepting) return;
  }
}

std::size_t World::connect() {
  // A deque keeps references to existing sockets valid while it grows at the end.
  sockets_.emplace_back();
  const std::size_t i = sockets_.size() - 1;
  if (listener_ >= 0) {
    backlog_.push_back(i);
  } else {
    sockets_[i].link.drop();  // refused
  }
  return i;
}

void World::accepted(std::size_t i) { sockets_[i].fd = openDescriptor(); }

// With descriptors 0 and 2 open this gives 1, and the next call gives 3, growing the table.
int World::openDescriptor() {
  std::size_t fd = 0;
  while (fd < descriptors_.size() && descriptors_[fd]) ++fd;
  if (fd == descriptors_.size()) descriptors_.push_back(false);
  descriptors_[fd] = true;
  ++openDescriptors_;
  return static_cast<int>(fd);
}

void World::closeDescriptor(int fd) {
  const auto at = static_cast<std::size_t>(fd);
  // The range is checked before the table is indexed. A bad close is recorded as a fault and
  // leaves the count alone.
  if (fd < 0 || at >= descriptors_.size() || !descriptors_[at]) {
    return fault("descriptor " + std::to_string(fd) + " closed but not open");
  }
  descriptors_[at] = false;
  --openDescriptors_;
}

void World::listen() { listener_ = openDescriptor(); }

void World::acceptWait(Fn<int, SimStream> h) {
  if (listener_ < 0) {
    fault("accept on a closed listener");
    return;
  }
  // The fault is recorded and the run goes on, with the new handler replacing the old one.
  if (acceptWait_) fault("two accepts at once");
  acceptWait_ = std::make_unique<Fn<int, SimStream>>(std::move(h));
}

void World::unlisten() {
  // Does nothing the second time, so an explicit close followed by the acceptor's destructor is
  // fine.
  if (listener_ < 0) return;
  closeDescriptor(std::exchange(listener_, -1));
  if (acceptWait_) {
    // The handler is queued, not called from here, so the code that closes the listener is not
    // re-entered. It gets an empty SimStream with the error.
    post(Task([h = std::move(*acceptWait_)](int error) mutable { h(error, SimStream()); }),
         ECANCELED);
    acceptWait_.reset();
  }
  for (std::size_t i : backlog_) sockets_[i].link.drop();
  backlog_.clear();
}

void World::signalWait(Task h) {
  if (signalWait_) fault("two waits for a signal at once");
  signalWait_ = std::move(h);
}

// Signals are counted, not merged: two raises need two calls before this returns 0.
int World::takeSignal() {
  if (signals_ == 0) return 0;
  --signals_;
  return SIGTERM;
}

std::uint64_t World::addTimer(Millis after, Task t) {
  // Ids start at 1, which leaves 0 free to mean "no wait" in SimTimer.
  const std::uint64_t id = nextTimer_++;
  timers_.emplace(id, Timed{Clock::now() + after, std::move(t)});
  return id;
}

void World::cancelTimer(std::uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;  // fired already: its handler is queued with its result
  // A cancelled timer's handler still runs, later and from the queue, with ECANCELED. The task is
  // moved out before the entry is erased.
  post(std::move(it->second.task), ECANCELED);
  timers_.erase(it);
  ++seen().timersCancelled;
}

// Only queues handlers and runs none, so nothing changes the sockets or timers during the loops.
// Moving a task out empties its slot: one wait gives one wake, and the handler must wait again for
// another.
void World::poll() {
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    Socket& s = sockets_[i];
    if (s.readWait) {
      const bool readable = s.link.toServer.readable() || s.link.reset;
      // The chance is drawn only when nothing is readable. A spurious wake carries the result 0
      // like a real one, so the handler finds out from the read, which gives EAGAIN.
      if (readable || chance(odds_.spurious)) {
        seen().spuriousWakes += !readable;
        post(std::move(s.readWait), 0, i);
      }
    }
    if (s.writeWait) {
      // A reset or a closed peer counts as writable, so that a waiting sender wakes and meets the
      // error in its next send.
      const bool writable = s.link.toPeer.room() > 0 || s.link.reset || s.link.peerClosed;
      if (writable || chance(odds_.spurious)) {
        seen().spuriousWakes += !writable;
        post(std::move(s.writeWait), 0, i);
      }
    }
  }
  if (acceptWait_ && !backlog_.empty()) {
    Fn<int, SimStream> h = std::move(*acceptWait_);
    acceptWait_.reset();
    if (chance(odds_.acceptFails)) {
      // Only ECONNABORTED takes the connection off the backlog. After the other errors it stays at
      // the front, for the next accept to find.
      constexpr int kFailures[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED};
      const int error = kFailures[pick(std::size(kFailures))];
      if (error == ECONNABORTED) {  // the connection is gone before it was accepted
        sockets_[backlog_.front()].link.drop();
        backlog_.erase(backlog_.begin());
      }
      ++seen().acceptsFailed;
      post(Task([h = std::move(h)](int e) mutable { h(e, SimStream()); }), error);
    } else {
      const std::size_t i = backlog_.front();
      backlog_.erase(backlog_.begin());
      accepted(i);
      ++seen().accepted;
      // The stream exists from this moment, before the handler runs. If the handler is destroyed
      // unrun, the stream inside it closes the descriptor.
      post(Task([h = std::move(h), s = SimStream(*this, i)](int e) mutable { h(e, std::move(s)); }),
           0);
    }
  }
  // The count is left for takeSignal() to lower, so a handler that waits again without taking the
  // signal is woken again.
  if (signalWait_ && signals_ > 0) post(std::move(signalWait_), 0);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.due <= Clock::now()) {
      post(std::move(it->second.task), 0);
      it = timers_.erase(it);
      ++seen().timersFired;
    } else {
      ++it;
    }
  }
}

bool World::runOne() {
  if (ready_.empty()) return false;
  const std::size_t i = pick(ready_.size());
  // Swapping with the last entry makes removal cheap, and order is free to change because the pick
  // is random: from A B C D, picking index 1 leaves A D C and runs B.
  std::swap(ready_[i], ready_.back());
  // Taken off the queue before the call, since the handler may post more and make the vector move
  // its entries.
  Ready r = std::move(ready_.back());
  ready_.pop_back();
  r.task(r.result);
  return true;
}

bool World::step() {
  // Polling now and then while handlers are still queued lets new wakes overtake older ones.
  if (chance(300)) poll();
  if (runOne()) return true;
  poll();
  if (runOne()) return true;
  // The queue is empty here even after a poll, so no cancelled handler is left that could still
  // let go of a closed connection.
  for (const Socket& s : sockets_) {
    if (s.streamAlive && s.link.serverClosed) {
      fault("a closed connection (fd " + std::to_string(s.fd) +
            ") is still held when only the clock can move it: it waits on a timer");
    }
  }
  // Waits may still be parked at this point; without a timer, only something outside the loop,
  // such as a peer, can move them.
  if (timers_.empty()) return false;
  // The map is ordered by id and not by due time, so the earliest is searched for. With timers due
  // at 250 and 400 ms the clock jumps to 250, and the next step's poll queues that timer.
  Clock::time_point next = timers_.begin()->second.due;
  for (const auto& [id, t] : timers_) next = std::min(next, t.due);
  Clock::advanceTo(next);
  return true;
}

SimStream::~SimStream() {
  // A default-made or moved-from stream owns no connection, and was not counted or has passed its
  // count on.
  if (world_ == nullptr) return;
  if (!socket().link.serverClosed) {  // dropped unserved (refused, or serving stopped): as
    close();                          // a socket's destructor closes it, and with what it had
    socket().link.drop();             // unread, the peer sees a reset
  }
  socket().streamAlive = false;
  world_->streamGone();
}

bool SimStream::usable(const char* what) {
  if (!socket().link.serverClosed) return true;
  world_->fault(std::string(what) + " on a closed socket (fd " + std::to_string(socket().fd) + ")");
  return false;
}

void SimStream::wait(Task& slot, Task t) {
  if (slot) world_->fault("two waits of one kind at once");
  slot = std::move(t);
}

Moved SimStream::read(std::span<char> into) {
  if (!usable("read")) return {0, EBADF};
  Link& link = socket().link;
  Seen& seen = sim::seen();
  // A reset comes before the buffered bytes: whatever had arrived but was not read is lost to the
  // reader.
  if (link.reset) {
    ++seen.resetReads;
    return {0, ECONNRESET};
  }
  std::string& in = link.toServer.bytes;
  if (in.empty()) {
    ++(link.toServer.ended ? seen.ends : seen.emptyReads);
    // No bytes and no error means the end of the stream; EAGAIN means that nothing has come yet.
    return link.toServer.ended ? Moved{0, 0} : Moved{0, EAGAIN};
  }
  std::size_t n = std::min(into.size(), in.size());
  if (n > 1 && world_->chance(world_->odds().shortRead)) {
    // Gives 1 to n - 1 bytes: for n = 10, pick(9) is 0 to 8, so 1 to 9. It must not be 0, which
    // would read as the end.
    n = 1 + world_->pick(n - 1);
    ++seen.shortReads;
  }
  std::copy_n(in.data(), n, into.data());
  in.erase(0, n);
  return {n, 0};
}

Moved SimStream::send(std::string_view data, int) {
  if (!usable("send")) return {0, EBADF};
  World::Socket& s = socket();
  Link& link = s.link;
  if (s.serverShut) {
    world_->fault("send after the sending side was shut");
    return {0, EPIPE};
  }
  Seen& seen = sim::seen();
  if (link.reset) {
    // Either error may follow a reset, with even odds, so callers must treat both as a lost
    // connection.
    const bool broken = world_->chance(500);
    ++(broken ? seen.brokenSends : seen.resetSends);
    return {0, broken ? EPIPE : ECONNRESET};
  }
  if (link.peerClosed) {  // the first bytes go, and the peer's socket answers with a reset
    link.drop();
    // Half the time the send claims to have taken everything although nothing is stored for the
    // peer, so success here does not prove delivery.
    if (world_->chance(500)) return {data.size(), 0};
    ++seen.brokenSends;
    return {0, EPIPE};
  }
  const std::size_t room = link.toPeer.room();
  if (room == 0) {
    ++seen.fullSends;
    return {0, EAGAIN};
  }
  std::size_t n = std::min(room, data.size());
  if (n > 1 && world_->chance(world_->odds().shortSend)) n = 1 + world_->pick(n - 1);
  // Counts sends cut by lack of room as well as those the seed cut: 100 bytes into a room of 40 is
  // a short send.
  seen.shortSends += n < data.size();
  link.toPeer.bytes.append(data.substr(0, n));
  return {n, 0};
}

void SimStream::shutdownSend() {
  if (!usable("shutdownSend")) return;
  socket().serverShut = true;
  socket().link.serverShutdown();
}

void SimStream::close() {
  if (!usable("close")) return;
  World::Socket& s = socket();
  s.link.serverClose();
  s.link.toServer.bytes.clear();  // unread, gone with the socket
  Seen& seen = sim::seen();
  // Wakes already queued are not withdrawn by a close. They still run with the result 0, and their
  // handlers must cope with a socket that has gone.
  seen.readyWhenClosed += static_cast<long>(world_->readyFor(i_));
  // Counted before the two moves below empty the slots.
  seen.cancelledWaits += static_cast<bool>(s.readWait) + static_cast<bool>(s.writeWait);
  if (s.readWait) world_->post(std::move(s.readWait), ECANCELED);
  if (s.writeWait) world_->post(std::move(s.writeWait), ECANCELED);
  // s.fd keeps its number for fault messages, though the descriptor may now go to another
  // connection.
  world_->closeDescriptor(s.fd);
}

}  // namespace sim
