// The io_uring transport on the simulated kernel (uring_kernel.h), from seeds: the peers'
// answers, the connections' lifetimes, the order of a batch's sends and what the end of a run
// leaves, checked as uring_kernel.h and peers.h say. The seeds run as seeds.h says; a run that
// dies (a failed check, ASan) prints its seed and the command that replays it first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "server/http/framing.h"
#include "tests/sim/seeds.h"
#include "tests/sim/uring_kernel.h"

namespace sim::uring {
namespace {

// Enough seeds for the cases each is for to come many times over (Reached), in seconds.
constexpr std::uint64_t kSeeds = 20000;

// The seed being run, for a run that dies (a failed check, ASan): it prints the command that
// replays it before it goes.
volatile std::uint64_t currentSeed = 0;
int reportFd = 2;

void writeReplay() {
  char line[256];
  const int n = std::snprintf(line, sizeof line,
                              "io_uring simulator: died in seed %llu; replay: "
                              "TICTACTOE_SIM_SEED=%llu build/uring_sim_test\n",
                              static_cast<unsigned long long>(currentSeed),
                              static_cast<unsigned long long>(currentSeed));
  if (n > 0) (void)!::write(reportFd, line, static_cast<std::size_t>(n));
}

constexpr int kFatal[] = {SIGABRT, SIGSEGV, SIGBUS};
void onFatal(int signal) {
  writeReplay();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The sessions' log lines (resets, refusals) would fill the output: standard error is muted
// while many seeds run (a sanitizer's report still comes, on the saved descriptor), and left as
// it is when one seed is replayed or TICTACTOE_SIM_VERBOSE is set.
class QuietLog {
 public:
  QuietLog() {
    reportFd = ::dup(2);
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(reportFd)));
    __sanitizer_set_death_callback(writeReplay);
#endif
    for (int signal : kFatal) std::signal(signal, onFatal);
    if (std::getenv("TICTACTOE_SIM_VERBOSE") != nullptr ||
        std::getenv("TICTACTOE_SIM_SEED") != nullptr) {
      return;
    }
    std::fflush(stderr);
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
      muted_ = true;
      ::dup2(null, 2);
      ::close(null);
    }
  }
  ~QuietLog() {
    for (int signal : kFatal) std::signal(signal, SIG_DFL);
    std::fflush(stderr);
    if (muted_) ::dup2(reportFd, 2);
    ::close(reportFd);
    reportFd = 2;
  }

 private:
  bool muted_ = false;
};

TEST(UringSim, EveryPeerGetsItsAnswersAndEveryConnectionEnds) {
  // The page is read from the working directory; the answers' Date from the simulated clock.
  ASSERT_EQ(chdir(TICTACTOE_SOURCE_DIR), 0);
  server::setDateClock<Clock>();
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t ran = 0;
  {
    QuietLog quiet;
    ran = runSeeds(kSeeds, [](std::uint64_t seed) {
      currentSeed = seed;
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

}  // namespace
}  // namespace sim::uring
