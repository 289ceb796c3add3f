#include "server/io/accept_backoff.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace server {
namespace {

using std::chrono::milliseconds;

// The delays double from 5 ms up to 1 s while accepting keeps failing, whatever the temporary
// failure, and one good accept starts them again from 5 ms.
TEST(AcceptBackoff, DoublesToOneSecondAndStartsOverAfterASuccess) {
  const std::vector<milliseconds> doubling = {
      milliseconds{5},    milliseconds{10},   milliseconds{20},  milliseconds{40},
      milliseconds{80},   milliseconds{160},  milliseconds{320}, milliseconds{640},
      milliseconds{1000}, milliseconds{1000}, milliseconds{1000}};
  AcceptBackoff backoff;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first failures" : "after a success");
    for (std::size_t i = 0; i < doubling.size(); ++i) {
      EXPECT_EQ(backoff.failed(i % 2 == 0 ? EMFILE : ECONNABORTED), doubling[i]) << "failure " << i;
    }
    backoff.succeeded();
  }
  backoff.failed(EMFILE);
  backoff.succeeded();
  EXPECT_EQ(backoff.failed(EMFILE), milliseconds{5}) << "a success after one failure";
}

}  // namespace
}  // namespace server
