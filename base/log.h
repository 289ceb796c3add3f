// The logger: time-stamped lines on standard error, written only for failures.
//
// Thread-safe: each line goes out in one write(2), so lines from different threads never mix.
#ifndef BASE_LOG_H_
#define BASE_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace base {

// "YYYY/MM/DD HH:MM:SS message" in local time for `when`, with a line end added when `message`
// does not end with one.
std::string formatLogLine(std::string_view message, std::time_t when);

// Writes `text` to standard error whole, going on after a signal or a short write; gives up only
// when standard error fails, since nothing is left to report that to.
void writeStderr(std::string_view text);

// Writes formatLogLine(message, now) to standard error, in one write(2) when it can.
void logLine(std::string_view message);

// Logs `message`, then exits with status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace base

#endif  // BASE_LOG_H_
