#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace base {

std::string formatLogLine(std::string_view message, std::time_t when) {
  std::tm local{};
  // A time outside the calendar's range prints as zeros rather than losing the message.
  if (localtime_r(&when, &local) == nullptr) local = std::tm{};
  char stamp[96];  // room for any int fields, so snprintf never truncates
  const int length =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const std::size_t stampLength = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::string line;
  line.reserve(stampLength + message.size() + 1);
  line.append(stamp, stampLength);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void writeStderr(std::string_view text) {
  // One write per line: the kernel keeps concurrent writes whole, so lines never interleave.
  // The loop only continues a write that a signal or a full pipe cut short.
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void logLine(std::string_view message) { writeStderr(formatLogLine(message, std::time(nullptr))); }

void logFatal(std::string_view message) {
  logLine(message);
  // _Exit, not exit: connection threads may still be running, and static destructors and
  // atexit handlers would race with them. Nothing is buffered: the log line went out by write.
  std::_Exit(1);
}

}  // namespace base
