// The transport-independent part of the deterministic simulator: the random source a seed
// drives, the simulated clock, and the simulated connection between a peer and the server (its
// byte streams both ways, each with a window, and their ends and resets). A transport's
// simulated kernel (tests/sim/uring_kernel.h, ...) puts its own calls on a Link's server side;
// the peers (tests/sim/peers.h) act on its peer side.
//
// Everything here is single-threaded: a simulation runs on the test's thread alone, and the
// clock is one per process (a run starts it again with Clock::reset()).
//
// The interface is stable: later needs add to it, nothing here changes its meaning.
#ifndef TESTS_SIM_WORLD_H_
#define TESTS_SIM_WORLD_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace sim {

// A small, fast, seeded random source (splitmix64): the same seed gives the same run.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // From 0 to n - 1 (0 when n is 0).
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  // From lo to hi, both included.
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  // True `percent` times in a hundred.
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// The simulated clock, as base/clock.h's contract has it (a clock type with static members):
// time moves only when the simulation moves it.
struct Clock {
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  // The wall time every simulated answer's Date shows.
  static constexpr std::time_t kWallTime = 1767225600;  // 2026-01-01 00:00:00 UTC

  static time_point now() { return now_; }
  static std::time_t wallNow() { return kWallTime; }

  // A run starts at a fixed point, far from the steady clock's zero.
  static void reset() { now_ = time_point(std::chrono::hours(1000)); }
  static void advance(duration d) { now_ += d; }
  static void advanceTo(time_point t) { now_ = std::max(now_, t); }

 private:
  static inline time_point now_ = time_point(std::chrono::hours(1000));
};

// One direction of a connection: the bytes sent and not yet read, at most `window` of them,
// then the sender's end.
struct Stream {
  std::string bytes;
  std::size_t window = 64 << 10;
  bool ended = false;  // the sender shut its side: after `bytes`, the reader sees the end

  std::size_t room() const { return bytes.size() < window ? window - bytes.size() : 0; }
  // Writes what fits of `data`; returns how much.
  std::size_t write(std::string_view data) {
    const std::size_t n = std::min(room(), data.size());
    bytes.append(data.data(), n);
    return n;
  }
  // Reads at most `max` bytes into `into` (appended); returns how many.
  std::size_t read(std::string& into, std::size_t max) {
    const std::size_t n = std::min(max, bytes.size());
    into.append(bytes, 0, n);
    bytes.erase(0, n);
    return n;
  }
  // Whether a reader would learn something now: bytes, or the end.
  bool readable() const { return !bytes.empty() || ended; }
};

// A connection between one peer and the server: what each side has done to it. A reset (by
// either side) drops what was in flight both ways; every later call of either side fails.
struct Link {
  Stream toServer;  // what the peer sent
  Stream toPeer;    // what the server sent
  bool reset = false;
  bool resetByPeer = false;   // the peer reset it (else the kernel did, for the server's side)
  bool peerClosed = false;    // the peer closed its socket: it reads no more
  bool serverClosed = false;  // the server closed its socket (its descriptor is gone)

  // The peer's side.
  void peerShutdown() { toServer.ended = true; }
  // A close with bytes of the server's unread resets the connection, as Linux does.
  void peerClose() {
    toServer.ended = true;
    peerClosed = true;
    if (!toPeer.bytes.empty()) drop();
  }
  void peerReset() {
    resetByPeer = true;
    drop();
  }

  // The server's side: its shutdown or close ends the peer's stream after what was sent.
  void serverShutdown() { toPeer.ended = true; }
  void serverClose() {
    serverClosed = true;
    toPeer.ended = true;
  }
  // The connection is reset (by the kernel, for the server's side: its next call fails). The
  // peer's socket answers what the server sends after the peer closed with such a reset.
  void drop() {
    reset = true;
    toServer.bytes.clear();
    toPeer.bytes.clear();
  }
};

}  // namespace sim

#endif  // TESTS_SIM_WORLD_H_
