#include "tests/sim/epoll_sim.h"

#include <algorithm>

namespace sim {

using server::epoll::Moved;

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
         std::to_string(stops);
}

std::size_t World::readyFor(std::size_t i) const {
  std::size_t n = 0;
  for (const Ready& r : ready_) n += r.socket == i && r.result == 0;
  return n;
}

World::World(std::uint64_t seed) : random_(seed) {
  // Each run its own weather: from calm (whole reads and sends) to rough.
  const int rough = static_cast<int>(pick(4));
  odds_.shortRead = rough * 150;
  odds_.shortSend = rough * 150;
  odds_.spurious = static_cast<int>(pick(3)) * 50;
  odds_.stop = static_cast<int>(pick(2)) * 5;
  constexpr std::size_t kRooms[] = {3, 61, 1500, 65536, 1 << 20};
  odds_.room = kRooms[pick(std::size(kRooms))];
}

World::~World() {
  for (;;) {  // what a handler's end closes may queue more
    std::vector<Task> gone;
    for (Ready& r : ready_) gone.push_back(std::move(r.task));
    ready_.clear();
    for (auto& [id, t] : timers_) gone.push_back(std::move(t.task));
    timers_.clear();
    for (Socket& s : sockets_) {
      if (s.readWait) gone.push_back(std::move(s.readWait));
      if (s.writeWait) gone.push_back(std::move(s.writeWait));
    }
    if (gone.empty()) return;
  }
}

std::size_t World::connect() {
  Socket s;
  s.fd = nextFd_++;
  sockets_.push_back(std::move(s));
  ++openDescriptors_;
  return sockets_.size() - 1;
}

std::uint64_t World::addTimer(Millis after, Task t) {
  const std::uint64_t id = nextTimer_++;
  timers_.emplace(id, Timed{now_ + after, std::move(t)});
  return id;
}

void World::cancelTimer(std::uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;  // fired already: its handler is queued with its result
  post(std::move(it->second.task), ECANCELED);
  timers_.erase(it);
  ++seen().timersCancelled;
}

void World::poll() {
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    Socket& s = sockets_[i];
    if (s.readWait) {
      const bool readable = !s.in.empty() || s.peerShut || s.reset;
      if (readable || chance(odds_.spurious)) {
        seen().spuriousWakes += !readable;
        post(std::move(s.readWait), 0, i);
      }
    }
    if (s.writeWait) {
      const bool writable = s.out.size() < odds_.room || s.reset || s.peerClosed;
      if (writable || chance(odds_.spurious)) {
        seen().spuriousWakes += !writable;
        post(std::move(s.writeWait), 0, i);
      }
    }
  }
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.due <= now_) {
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
  std::swap(ready_[i], ready_.back());
  Ready r = std::move(ready_.back());
  ready_.pop_back();
  r.task(r.result);
  return true;
}

bool World::step() {
  if (chance(300)) poll();
  if (runOne()) return true;
  poll();
  if (runOne()) return true;
  for (const Socket& s : sockets_) {
    if (s.streamAlive && s.serverClosed) {
      fault("a closed connection (fd " + std::to_string(s.fd) +
            ") is still held when only the clock can move it: it waits on a timer");
    }
  }
  if (timers_.empty()) return false;
  Millis next = timers_.begin()->second.due;
  for (const auto& [id, t] : timers_) next = std::min(next, t.due);
  now_ = std::max(now_, next);
  return true;
}

SimStream::~SimStream() {
  if (world_ == nullptr) return;
  if (!socket().serverClosed) close();  // as a socket's destructor closes it
  socket().streamAlive = false;
  world_->streamGone();
}

bool SimStream::usable(const char* what) {
  if (!socket().serverClosed) return true;
  world_->fault(std::string(what) + " on a closed socket (fd " + std::to_string(socket().fd) + ")");
  return false;
}

void SimStream::wait(Task& slot, Task t) {
  if (slot) world_->fault("two waits of one kind at once");
  slot = std::move(t);
}

Moved SimStream::read(std::span<char> into) {
  if (!usable("read")) return {0, EBADF};
  World::Socket& s = socket();
  Seen& seen = sim::seen();
  if (s.reset) {
    ++seen.resetReads;
    return {0, ECONNRESET};
  }
  if (s.in.empty()) {
    ++(s.peerShut ? seen.ends : seen.emptyReads);
    return s.peerShut ? Moved{0, 0} : Moved{0, EAGAIN};
  }
  std::size_t n = std::min(into.size(), s.in.size());
  if (n > 1 && world_->chance(world_->odds().shortRead)) {
    n = 1 + world_->pick(n - 1);
    ++seen.shortReads;
  }
  std::copy_n(s.in.data(), n, into.data());
  s.in.erase(0, n);
  return {n, 0};
}

Moved SimStream::send(std::string_view data, int) {
  if (!usable("send")) return {0, EBADF};
  World::Socket& s = socket();
  if (s.serverShut) {
    world_->fault("send after the sending side was shut");
    return {0, EPIPE};
  }
  Seen& seen = sim::seen();
  if (s.reset) {
    const bool broken = world_->chance(500);
    ++(broken ? seen.brokenSends : seen.resetSends);
    return {0, broken ? EPIPE : ECONNRESET};
  }
  if (s.peerClosed) {  // the first bytes go, and the peer answers them with a reset
    s.reset = true;
    if (world_->chance(500)) return {data.size(), 0};
    ++seen.brokenSends;
    return {0, EPIPE};
  }
  const std::size_t room = world_->odds().room - std::min(world_->odds().room, s.out.size());
  if (room == 0) {
    ++seen.fullSends;
    return {0, EAGAIN};
  }
  std::size_t n = std::min(room, data.size());
  if (n > 1 && world_->chance(world_->odds().shortSend)) n = 1 + world_->pick(n - 1);
  seen.shortSends += n < data.size();
  s.out.append(data.substr(0, n));
  return {n, 0};
}

void SimStream::shutdownSend() {
  if (usable("shutdownSend")) socket().serverShut = true;
}

void SimStream::close() {
  if (!usable("close")) return;
  World::Socket& s = socket();
  s.serverClosed = true;
  s.in.clear();  // unread, gone with the socket
  Seen& seen = sim::seen();
  seen.readyWhenClosed += static_cast<long>(world_->readyFor(i_));
  seen.cancelledWaits += static_cast<bool>(s.readWait) + static_cast<bool>(s.writeWait);
  if (s.readWait) world_->post(std::move(s.readWait), ECANCELED);
  if (s.writeWait) world_->post(std::move(s.writeWait), ECANCELED);
  world_->descriptorClosed();
}

}  // namespace sim
