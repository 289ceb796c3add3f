#include "tests/sim/seeds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace sim {
namespace {

std::uint64_t fromEnv(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  return std::strtoull(text, nullptr, 10);
}

std::string executable() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "sim_test";
}

}  // namespace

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
    return seed - first + 1;
  }
  return last - first + 1;
}

}  // namespace sim
