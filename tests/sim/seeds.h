// The seed runner of the simulator's tests: runs a simulation once per seed, and on the first
// that fails, fails the test with the seed, the fault and the one command that replays that
// seed alone.
//
// TICTACTOE_SIM_SEED=N runs seed N alone; TICTACTOE_SIM_SEEDS=count runs seeds 1 to count
// (`defaultCount` unless set). Called on the test's thread. The interface is stable: later
// needs add to it.
#ifndef TESTS_SIM_SEEDS_H_
#define TESTS_SIM_SEEDS_H_

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

// `run(seed)` returns "" or the fault it found. Returns how many seeds ran.
std::uint64_t runSeeds(std::uint64_t defaultCount,
                       const std::function<std::string(std::uint64_t seed)>& run);

}  // namespace sim

#endif  // TESTS_SIM_SEEDS_H_
