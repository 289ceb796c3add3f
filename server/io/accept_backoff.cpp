#include "server/io/accept_backoff.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/log.h"

namespace server {

using namespace std::chrono_literals;

bool AcceptBackoff::isTemporary(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds AcceptBackoff::failed(int err) {
  constexpr std::chrono::milliseconds kFirst{5}, kLongest{1000};
  delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
  const std::string delay = delay_ >= 1s ? std::to_string(delay_.count() / 1000) + "s"
                                         : std::to_string(delay_.count()) + "ms";
  base::logLine("http: Accept error: accept: " + std::system_category().message(err) +
                "; retrying in " + delay);
  return delay_;
}

}  // namespace server
