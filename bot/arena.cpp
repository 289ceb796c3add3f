/*
 * Reads the page whole into a string before writing any of it to the response, so that a read
 * failing halfway ends in a 404 and not in part of a page.
 */
#include "bot/arena.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace bot {
namespace {

constexpr char kPageFile[] = "./arena.html";
constexpr std::string_view kPageMissing = "404 Something went wrong - Not Found";

// Reads the whole of a regular file; false when it cannot.
bool readWholeFile(const char* path, std::string& content) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat could
  // refuse it.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // This only makes room: the loop goes on until read gives 0, whatever the size was.
  if (ok) content.reserve(static_cast<std::size_t>(info.st_size));
  char buf[16384];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<server::BodyReader> arena(const server::Request&, server::Response& w) {
  std::string page;
  if (readWholeFile(kPageFile, page)) {
    w.write(page);
  } else {
    w.writeHeader(404);
    w.write(kPageMissing);
  }
  return nullptr;
}

}  // namespace bot
