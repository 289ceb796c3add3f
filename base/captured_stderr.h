// For tests: standard error pointed at a temporary file while a CapturedStderr lives, and what
// was written to it. The process's standard error is one: one CapturedStderr at a time, made and
// destroyed on one thread (what other threads write meanwhile is captured too).
#ifndef BASE_CAPTURED_STDERR_H_
#define BASE_CAPTURED_STDERR_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace base {

class CapturedStderr {
 public:
  CapturedStderr() {
    char name[] = "/tmp/captured_stderr_XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Everything written so far.
  std::string contents() const {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(file_, buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace base

#endif  // BASE_CAPTURED_STDERR_H_
