// The epoll transport against the simulated kernel and loop (epoll_sim.h), one run per seed: the
// accept loop (server/io/epoll/accept.h) and the connections it hands over, with the simulator's
// peers (peers.h) connecting at points the seed picks, accepts that fail for the moment, sockets
// that fall in the descriptor reserve, and in some runs a stop signal or two. After every step of
// the loop the invariants are checked: every answer whole and in order, or the connection ended
// early by its peer, reset, or dropped unserved (the peers' checks); nothing used after its close
// (the World's faults, ASan, and Held's checks in a checked build); once every peer is done,
// every connection closed and freed within the linger and a tick; serving ended by a signal
// within the grace; and at the end every descriptor given back.
//
// The seeds run as seeds.h says (TICTACTOE_SIM_SEED=N replays seed N alone, with the server's
// log). A run that dies (a failed check, ASan) prints its seed and the replay command first.
#include "tests/sim/epoll_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "server/http/framing.h"
#include "server/io/connection_count.h"
#include "server/io/epoll/accept.h"
#include "server/io/epoll/connection.h"
#include "server/limits.h"
#include "tests/sim/peers.h"
#include "tests/sim/seeds.h"

namespace sim {
namespace {

using server::Hold;
using Connection = server::epoll::Connection<SimStream>;

constexpr std::uint64_t kDefaultSeeds = 50000;
// Steps in which no peer moves a byte or ends: a run that takes them acts without end and gets
// nowhere. The bound is on the steps between moves, not on a run's steps: a peer that reads a
// byte at a time takes a few steps for each of its bytes, and its answers may be many pages.
constexpr std::size_t kStillSteps = 1'000'000;
// How long after the last peer is done every connection must be gone: the linger, and a tick.
constexpr Millis kEndWithin = server::kLingerTime + server::kLingerTick;

// What serving is for the accept loop (server/io/epoll/accept.h), on one simulated worker.
struct Host {
  World& world;
  server::ConnectionCount& count;
  bool stopping = false;
  std::optional<server::Stopped> ended;
  Millis endedAt{0};

  bool admits(SimStream& socket) {
    if (socket.fd() < world.odds().reserveFrom) return true;
    ++seen().refused;
    return false;
  }
  void handOver(SimStream socket) {
    count.added();
    Hold<Connection>::make(std::move(socket), routes(), count)->start();
  }
  void end(server::Stopped why) {
    if (ended) return;
    ended = std::move(why);
    endedAt = world.now();
  }
  int live() const { return count.live(); }
};

// One run: the first fault, or an empty string.
std::string run(std::uint64_t seed, QuietSeeds& quiet) {
  server::ConnectionCount count;  // outlives the World, whose end frees the connections left
  World world(seed);
  SimAcceptor acceptor(world);
  Host host{world, count, false, std::nullopt, Millis{0}};
  server::epoll::Accepting accepting(acceptor, host);
  accepting.start();
  const std::size_t peerCount = 1 + world.pick(6);
  const bool slow = world.chance(400);
  // Some runs get a stop signal at a point the seed picks, and a few a second one.
  const int signalPerMille = world.chance(250) ? 20 : 0;
  std::vector<std::unique_ptr<Peer>> peers;
  auto connect = [&] {
    const std::size_t i = world.connect();
    peers.push_back(std::make_unique<Peer>(
        world.socket(i).link, Script::draw(world.random(), 6, slow), World::peerName(i)));
  };
  connect();
  bool peersDone = false;
  Millis doneAt{0};
  std::optional<Millis> signalledAt;
  std::string fault;
  std::size_t progress = 0;
  std::size_t progressAt = 0;
  for (std::size_t steps = 0; fault.empty(); ++steps) {
    if (steps % 256 == 0) {  // often enough for the bound, seldom enough to cost nothing
      std::size_t now = 0;
      for (const auto& p : peers) now += p->progress();
      if (now != progress) {
        progress = now;
        progressAt = steps;
      }
    }
    if (steps - progressAt > kStillSteps) {
      fault = "no end: no peer moved for " + std::to_string(kStillSteps) + " steps";
      break;
    }
    if (peers.size() < peerCount && world.chance(50)) connect();
    if (world.chance(signalPerMille) && (!signalledAt || world.chance(100))) {
      world.raise();
      if (!signalledAt) signalledAt = world.now();
    }
    bool moved = false;
    if (!peers.empty() && world.chance(400)) {
      moved = peers[world.pick(peers.size())]->act(world.random());
    }
    if (!moved && !peersDone && !signalledAt && world.chance(world.odds().stop)) {
      world.stopFor(Millis(world.pick(3000)));
      moved = true;
    }
    if (!moved) moved = world.step();
    // Nothing left in the loop: let the peers act (a slow one idles in most of its turns), or
    // end the run.
    for (int turn = 0; !moved && turn < 64; ++turn) {
      for (auto& p : peers) moved = p->act(world.random()) || moved;
    }
    if (!world.fault().empty()) fault = world.fault();
    for (const auto& p : peers) {
      if (fault.empty() && !p->fault().empty()) fault = p->describe() + ": " + p->fault();
    }
    if (host.ended) break;  // every worker's loop stops
    if (!peersDone && peers.size() == peerCount) {
      peersDone = true;
      for (const auto& p : peers) peersDone = peersDone && p->done();
      if (peersDone) doneAt = world.now();
    }
    if (peersDone && world.now() > doneAt + kEndWithin && world.liveStreams() > 0) {
      fault = std::to_string(world.liveStreams()) + " connections left " +
              std::to_string((world.now() - doneAt).count()) + " ms after the peers were done";
    }
    if (!moved) break;
  }
  if (fault.empty() && host.ended) {
    if (!host.ended->failure.empty()) {
      fault = "serving ended: " + host.ended->failure;
    } else if (!signalledAt) {
      fault = "serving ended by a signal that never came";
    } else if (host.endedAt > *signalledAt + server::kStopGraceTime + server::kStopCheckInterval) {
      fault = "serving ended " + std::to_string((host.endedAt - *signalledAt).count()) +
              " ms after the stop signal";
    }
  }
  if (fault.empty() && !host.ended) {
    for (const auto& p : peers) {
      if (fault.empty() && !p->done()) fault = p->describe() + ": waits for ever";
    }
    if (fault.empty() && world.liveStreams() != 0) {
      fault = std::to_string(world.liveStreams()) + " connections wait for ever";
    }
  }
  // The fault goes out before the end, in case the end dies of it (a check that the fault broke).
  if (!fault.empty()) {
    const std::string line = "epoll simulator: seed " + std::to_string(seed) + ": " + fault + "\n";
    quiet.report(line);
  }
  // Serving's end: the listener closed, and whatever the loop still holds destroyed unrun.
  acceptor.close();
  world.teardown();
  if (fault.empty() && world.liveStreams() != 0) {
    fault = std::to_string(world.liveStreams()) + " connections left after the loop's end";
  }
  if (fault.empty() && world.openDescriptors() != 0) {
    fault = std::to_string(world.openDescriptors()) + " descriptors not given back";
  }
  if (fault.empty()) fault = world.fault();
  return fault;
}

TEST(EpollSim, Seeds) {
  // The answers' Date from the simulated clock.
  const FixedPage page;
  ASSERT_EQ(page.error(), "");
  server::setDateClock<Clock>();
  std::uint64_t ran = 0;
  {
    QuietSeeds quiet("epoll simulator");
    ran = runSeeds(kDefaultSeeds, [&quiet](std::uint64_t seed) {
      quiet.running(seed);
      return run(seed, quiet);
    });
  }
  server::setDateClock<base::RealClock>();
  std::printf("%llu seeds: %s\n", static_cast<unsigned long long>(ran), seen().describe().c_str());
}

}  // namespace
}  // namespace sim
