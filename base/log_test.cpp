/*
 * Checks the logger at two levels: the exact text formatLogLine returns for a fixed time, and what
 * really reaches standard error. The formatting tests pin TZ first, since the stamp is in local
 * time. The fatal path ends its process, so it runs as a death test, while the threaded test
 * collects real output through CapturedStderr and parses it back record by record.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/captured_stderr.h"

namespace base {
namespace {

using namespace std::string_literals;

// Sets TZ for the life of the object, then puts back what was there.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ itself, so each change is followed by tzset.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty when TZ was not set at all, which the destructor restores with unsetenv rather than an
  // empty value.
  std::optional<std::string> old_;
};

constexpr std::time_t k2001 = 981173106;   // 2001-02-03 04:05:06 UTC
constexpr std::time_t k2023 = 1700000000;  // 2023-11-14 22:13:20 UTC

TEST(FormatLogLine, Formats) {
  const ScopedTimeZone utc("UTC");
  struct Case {
    // A std::string keeps the length, so the case with a NUL inside is compared whole.
    std::string message;
    std::time_t when;
    std::string line;
  } cases[] = {
      {"listen tcp :80: bind: permission denied", k2001,
       "2001/02/03 04:05:06 listen tcp :80: bind: permission denied\n"},
      {"already ended\n", k2023, "2023/11/14 22:13:20 already ended\n"},
      {"", k2023, "2023/11/14 22:13:20 \n"},
      {"\n", k2023, "2023/11/14 22:13:20 \n"},
      {"http: panic serving 127.0.0.1:4242: bad body\nframe 0\nframe 1", k2023,
       "2023/11/14 22:13:20 http: panic serving 127.0.0.1:4242: bad body\nframe 0\nframe 1\n"},
      {"ends with a blank line\n\n", k2023, "2023/11/14 22:13:20 ends with a blank line\n\n"},
      {"100% %s %d", k2023, "2023/11/14 22:13:20 100% %s %d\n"},
      {"a\0b"s, k2023, "2023/11/14 22:13:20 a\0b\n"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLogLine(c.message, c.when), c.line) << c.message;
  }
}

TEST(FormatLogLine, UsesLocalTime) {
  // POSIX zone offsets count westward, so -3 means east.
  const ScopedTimeZone east("TEST-3");  // three hours ahead of UTC: the date changes too
  EXPECT_EQ(formatLogLine("m", k2023), "2023/11/15 01:13:20 m\n");
}

TEST(LogFatal, LogsAndExitsWithOne) {
  EXPECT_EXIT(logFatal("listen tcp: address already in use"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "listen tcp: address already in use\n$");
}

using base::CapturedStderr;

TEST(LogLine, LinesFromThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string body(300, 'x');
  std::string text;
  {
    // The inner scope puts standard error back before the checks below; the text is read only
    // after every thread has joined.
    const CapturedStderr captured;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&body, t] {
        // logLine adds the line end after "trace", so one call yields 20 + 1 + 300 + 1 + 6 = 328
        // bytes.
        for (int i = 0; i < kLines; ++i) logLine(std::to_string(t) + body + "\ntrace");
      });
    }
    for (std::thread& thread : threads) thread.join();
    text = captured.contents();
  }
  // Each record is a stamped first line followed by its own "trace" line.
  constexpr std::size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
  int records = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t first = text.find('\n', at);
    ASSERT_NE(first, std::string::npos);
    const std::string line = text.substr(at, first - at);
    ASSERT_EQ(line.size(), kStamp + 1 + body.size()) << line;
    EXPECT_EQ(line.substr(kStamp + 1), body);
    ASSERT_EQ(text.compare(first + 1, 6, "trace\n"), 0);
    // Skips the line end at `first` and the six bytes of "trace\n".
    at = first + 7;
    ++records;
  }
  EXPECT_EQ(records, kThreads * kLines);
}

}  // namespace
}  // namespace base
