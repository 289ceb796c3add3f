/*
 * Runs a simulation over a range of seeds up to the first fault, and keeps a one-line death notice
 * ready while they run. The constructor builds the notice's text and copies standard error before
 * it installs the handlers; running() stores the seed that a handler later prints. The destructor
 * takes the handlers away before it restores standard error and closes the copy.
 */
#include "tests/sim/seeds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sim {
namespace {

// Unset and empty text both give `otherwise`. Text that does not start with a number parses to 0,
// which runSeeds() takes, for TICTACTOE_SIM_SEED, as no single seed.
std::uint64_t fromEnv(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  return std::strtoull(text, nullptr, 10);
}

std::string executable() {
  char path[PATH_MAX];
  // readlink() adds no terminating zero, so the length it returns must bound the string.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "sim_test";
}

// QuietSeeds' state, which the signal handler reads: the seed running, where the line goes, and
// the line's parts around the seed's number, made before any seed runs.
volatile std::uint64_t seedRunning = 0;
int reportFd = 2;
bool muted = false;
std::string diedIn;      // "<what>: died in seed "
std::string replayWith;  // " <executable> --gtest_filter=<test>\n"

// A failed check aborts; a use after free without ASan may fault.
constexpr int kFatal[] = {SIGABRT, SIGSEGV, SIGBUS};

// Writes the decimal digits of n, as a signal handler may.
void writeNumber(std::uint64_t n) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615. They are filled from the
  // end: 42 puts '2' at index 19 and '4' at 18, and the do-while still writes one digit for 0.
  char digits[20];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  (void)!::write(reportFd, digits + at, sizeof digits - at);
}

// Runs in a signal handler or in the sanitizer's death callback, so it allocates nothing and only
// writes strings made beforehand.
void writeDeath() {
  const std::uint64_t seed = seedRunning;
  (void)!::write(reportFd, diedIn.data(), diedIn.size());
  writeNumber(seed);
  static constexpr std::string_view kReplay = "; replay: TICTACTOE_SIM_SEED=";
  (void)!::write(reportFd, kReplay.data(), kReplay.size());
  writeNumber(seed);
  (void)!::write(reportFd, replayWith.data(), replayWith.size());
}

void onFatal(int signal) {
  writeDeath();
  // With the default action back, the signal raised again ends the process, so its parent sees the
  // original signal as the cause of death.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

QuietSeeds::QuietSeeds(std::string_view what) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  diedIn = std::string(what) + ": died in seed ";
  replayWith = " " + executable() + " --gtest_filter=" +
               (test != nullptr ? std::string(test->test_suite_name()) + "." + test->name()
                                : std::string("*")) +
               "\n";
  seedRunning = 0;
  reportFd = ::dup(2);
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(reportFd)));
  __sanitizer_set_death_callback(writeDeath);
#endif
  for (int signal : kFatal) std::signal(signal, onFatal);
  if (std::getenv("TICTACTOE_SIM_VERBOSE") != nullptr ||
      std::getenv("TICTACTOE_SIM_SEED") != nullptr) {
    return;
  }
  std::fflush(stderr);
  if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    muted = true;
    ::dup2(null, 2);
    ::close(null);
  }
}

QuietSeeds::~QuietSeeds() {
  for (int signal : kFatal) std::signal(signal, SIG_DFL);
  std::fflush(stderr);
  if (muted) ::dup2(reportFd, 2);
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_set_report_fd(reinterpret_cast<void*>(std::intptr_t{2}));
  __sanitizer_set_death_callback(nullptr);
#endif
  muted = false;
  ::close(reportFd);
  reportFd = 2;
}

void QuietSeeds::running(std::uint64_t seed) { seedRunning = seed; }

void QuietSeeds::report(std::string_view line) {
  (void)!::write(reportFd, line.data(), line.size());
}

std::uint64_t runSeeds(std::uint64_t defaultCount,
                       const std::function<std::string(std::uint64_t seed)>& run) {
  const std::uint64_t one = fromEnv("TICTACTOE_SIM_SEED", 0);
  const std::uint64_t first = one != 0 ? one : 1;
  const std::uint64_t last = one != 0 ? one : fromEnv("TICTACTOE_SIM_SEEDS", defaultCount);
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    const std::string fault = run(seed);
    if (fault.empty()) continue;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ADD_FAILURE() << "seed " << seed << ": " << fault << "\nreplay: TICTACTOE_SIM_SEED=" << seed
                  << " " << executable() << " --gtest_filter=" << test->test_suite_name() << "."
                  << test->name();
    // The failing seed counts too: a run from 1 that fails at 7 returns 7, and a replay of seed 42
    // returns 42 - 42 + 1 = 1.
    return seed - first + 1;
  }
  return last - first + 1;
}

}  // namespace sim
