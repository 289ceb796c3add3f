#include "server/io/accept_backoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/captured_stderr.h"

namespace server {
namespace {

using std::chrono::milliseconds;

using Clock = AcceptBackoff::Clock;

// The delays double from 5 ms up to 1 s while accepting keeps failing, whatever the temporary
// failure, and one good accept starts them again from 5 ms.
TEST(AcceptBackoff, DoublesToOneSecondAndStartsOverAfterASuccess) {
  const std::vector<milliseconds> doubling = {
      milliseconds{5},    milliseconds{10},   milliseconds{20},  milliseconds{40},
      milliseconds{80},   milliseconds{160},  milliseconds{320}, milliseconds{640},
      milliseconds{1000}, milliseconds{1000}, milliseconds{1000}};
  AcceptBackoff backoff;
  Clock::time_point now{};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first failures" : "after a success");
    for (std::size_t i = 0; i < doubling.size(); ++i) {
      const milliseconds delay = backoff.failed(i % 2 == 0 ? EMFILE : ECONNABORTED, now);
      EXPECT_EQ(delay, doubling[i]) << "failure " << i;
      now += delay;  // the retry comes when the delay is over
    }
    backoff.succeeded(now);
  }
  now += backoff.failed(EMFILE, now);
  backoff.succeeded(now);
  EXPECT_EQ(backoff.failed(EMFILE, now), milliseconds{5}) << "a success after one failure";
}

// Threads accepting on one socket share the back-off: a failure while a delay is under way
// waits out what is left of it, rounded up, and does not double it; the first failure after it
// doubles it.
TEST(AcceptBackoff, FailuresWithinADelayWaitOutTheSameDelay) {
  AcceptBackoff backoff;
  const Clock::time_point start{};
  EXPECT_EQ(backoff.failed(EMFILE, start), milliseconds{5});
  EXPECT_EQ(backoff.failed(EMFILE, start), milliseconds{5}) << "at the same moment";
  EXPECT_EQ(backoff.failed(EMFILE, start + std::chrono::microseconds{3500}), milliseconds{2});
  EXPECT_EQ(backoff.failed(EMFILE, start + milliseconds{5}), milliseconds{10}) << "once it is over";
  EXPECT_EQ(backoff.failed(EMFILE, start + milliseconds{14}), milliseconds{1});
  EXPECT_EQ(backoff.failed(EMFILE, start + milliseconds{15}), milliseconds{20});
}

// Another thread's accept that succeeds within a delay was taken before the failure was seen:
// the back-off stands, and the next failure doubles it. A success once it is over resets it.
TEST(AcceptBackoff, ASuccessWithinADelayLeavesItStanding) {
  AcceptBackoff backoff;
  const Clock::time_point start{};
  EXPECT_EQ(backoff.failed(EMFILE, start), milliseconds{5});
  backoff.succeeded(start + milliseconds{1});
  EXPECT_EQ(backoff.failed(EMFILE, start + milliseconds{5}), milliseconds{10});
  backoff.succeeded(start + milliseconds{15});
  EXPECT_EQ(backoff.failed(EMFILE, start + milliseconds{16}), milliseconds{5});
}

// The lines written to `captured` so far, each without its time stamp ("YYYY/MM/DD HH:MM:SS ").
std::vector<std::string> linesOf(const base::CapturedStderr& captured) {
  const std::string text = captured.contents();
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      out.push_back("no line end: " + text.substr(at));
      break;
    }
    constexpr std::size_t kStamp = 20;
    out.push_back(end - at >= kStamp ? text.substr(at + kStamp, end - at - kStamp)
                                     : "no stamp: " + text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Each delay is logged once, when it is set, with the failure's system text and the delay in
// milliseconds, or in seconds once it is a whole second; failures within a delay, and a success,
// log nothing.
TEST(AcceptBackoff, LogsEachDelayOnce) {
  std::vector<std::string> lines;
  {
    const base::CapturedStderr captured;
    AcceptBackoff backoff;
    Clock::time_point now{};
    const int failures[] = {EMFILE, ECONNABORTED, ENFILE, EMFILE, EMFILE,
                            EMFILE, EMFILE,       EMFILE, EMFILE, ENOBUFS};
    for (const int err : failures) {
      const milliseconds delay = backoff.failed(err, now);
      backoff.failed(EMFILE, now);  // another thread, within the delay
      backoff.failed(EMFILE, now + delay / 2);
      backoff.succeeded(now + delay / 2);
      now += delay;
    }
    backoff.succeeded(now);
    backoff.failed(EMFILE, now);
    lines = linesOf(captured);
  }
  const std::vector<std::string> want = {
      "http: Accept error: accept: Too many open files; retrying in 5ms",
      "http: Accept error: accept: Software caused connection abort; retrying in 10ms",
      "http: Accept error: accept: Too many open files in system; retrying in 20ms",
      "http: Accept error: accept: Too many open files; retrying in 40ms",
      "http: Accept error: accept: Too many open files; retrying in 80ms",
      "http: Accept error: accept: Too many open files; retrying in 160ms",
      "http: Accept error: accept: Too many open files; retrying in 320ms",
      "http: Accept error: accept: Too many open files; retrying in 640ms",
      "http: Accept error: accept: Too many open files; retrying in 1s",
      "http: Accept error: accept: No buffer space available; retrying in 1s",
      "http: Accept error: accept: Too many open files; retrying in 5ms",  // after the success
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace server
