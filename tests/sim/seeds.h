// The seed runner of the simulator's tests: runs a simulation once per seed, and on the first
// that fails, fails the test with the seed, the fault and the one command that replays that
// seed alone; and QuietSeeds, which names the seed should the process die in it.
//
// TICTACTOE_SIM_SEED=N runs seed N alone; TICTACTOE_SIM_SEEDS=count runs seeds 1 to count
// (`defaultCount` unless set). Called on the test's thread. The interface is stable: later
// needs add to it.
#ifndef TESTS_SIM_SEEDS_H_
#define TESTS_SIM_SEEDS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sim {

// `run(seed)` returns "" or the fault it found. Returns how many seeds ran.
std::uint64_t runSeeds(std::uint64_t defaultCount,
                       const std::function<std::string(std::uint64_t seed)>& run);

// While a QuietSeeds lives, the seeds run quietly and a run that dies says which it was:
//   - standard error goes to /dev/null (the servers log every reset they see), unless one seed
//     is replayed (TICTACTOE_SIM_SEED) or TICTACTOE_SIM_VERBOSE is set; a sanitizer's report
//     still comes, on the standard error the test started with;
//   - a run that dies of a failed check (SIGABRT), a fault (SIGSEGV, SIGBUS: a use after free
//     without ASan) or a sanitizer's report first writes there "<what>: died in seed N; replay:
//     TICTACTOE_SIM_SEED=N <this executable> --gtest_filter=<this test>", and then dies of it.
// Its state is the process's (the seed running, the saved standard error, the signals'
// handlers), as a signal handler must find it: one QuietSeeds at a time, made and destroyed on
// the test's thread, with running() and report() called there between.
class QuietSeeds {
 public:
  explicit QuietSeeds(std::string_view what);
  ~QuietSeeds();
  QuietSeeds(const QuietSeeds&) = delete;
  QuietSeeds& operator=(const QuietSeeds&) = delete;

  // The seed that runs from now on.
  void running(std::uint64_t seed);
  // Writes `line` on the standard error the test started with.
  void report(std::string_view line);
};

}  // namespace sim

#endif  // TESTS_SIM_SEEDS_H_
