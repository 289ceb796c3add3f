// The io_uring transport on the simulated kernel (uring_kernel.h), from seeds: the peers'
// answers, the connections' lifetimes, the order of a batch's sends and what the end of a run
// leaves, checked as uring_kernel.h and peers.h say. The seeds run as seeds.h says; a run that
// dies (a failed check, ASan) prints its seed and the command that replays it first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/clock.h"
#include "server/http/framing.h"
#include "tests/sim/peers.h"
#include "tests/sim/seeds.h"
#include "tests/sim/uring_kernel.h"

namespace sim::uring {
namespace {

// Enough seeds for the cases each is for to come many times over (Reached), in seconds.
constexpr std::uint64_t kSeeds = 20000;

TEST(UringSim, EveryPeerGetsItsAnswersAndEveryConnectionEnds) {
  // The answers' Date from the simulated clock.
  const FixedPage page;
  ASSERT_EQ(page.error(), "");
  server::setDateClock<Clock>();
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t ran = 0;
  {
    QuietSeeds quiet("io_uring simulator");
    ran = runSeeds(kSeeds, [&quiet](std::uint64_t seed) {
      quiet.running(seed);
      World world(seed);
      return world.run();
    });
  }
  server::setDateClock<base::RealClock>();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Reached& r = World::reached;
  std::printf(
      "%llu seeds in %.1f s: late completions after a descriptor's reuse %llu, -ENOBUFS %llu, "
      "-EAGAIN %llu, -EINTR %llu, cancels raced %llu, resets %llu, accepts failed %llu, short "
      "sends %llu, handovers %llu\n",
      static_cast<unsigned long long>(ran), seconds,
      static_cast<unsigned long long>(r.lateAfterReuse),
      static_cast<unsigned long long>(r.noBuffers), static_cast<unsigned long long>(r.wouldBlock),
      static_cast<unsigned long long>(r.interrupted),
      static_cast<unsigned long long>(r.cancelRaces), static_cast<unsigned long long>(r.resets),
      static_cast<unsigned long long>(r.acceptFailures),
      static_cast<unsigned long long>(r.shortSends), static_cast<unsigned long long>(r.handovers));
}

// Runs that once failed, each with the size of page it failed with (a seed's run follows the
// page's size): every one must end as the seeds' test says.
TEST(UringSim, RunsThatOnceFailed) {
  struct Case {
    std::uint64_t seed;
    std::size_t pageBytes;
    const char* what;
  };
  static constexpr Case kCases[] = {
      {5792, 175046,
       "a peer with a window of one byte and two pages to read: more than 3,000,000 steps, once "
       "the bound on a run's steps"},
  };
  for (const Case& c : kCases) {
    const FixedPage page(c.pageBytes);
    ASSERT_EQ(page.error(), "");
    server::setDateClock<Clock>();
    std::string fault;
    {
      QuietSeeds quiet("io_uring simulator");
      quiet.running(c.seed);
      World world(c.seed);
      fault = world.run();
    }
    server::setDateClock<base::RealClock>();
    EXPECT_EQ(fault, "") << "seed " << c.seed << " (" << c.what << ")";
  }
}

}  // namespace
}  // namespace sim::uring
