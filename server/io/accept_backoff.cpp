/*
 * Sorts accept errors by errno and keeps one retry delay for all accepting threads. failed()
 * starts or joins a delay, and a success clears it through resetAfterDelay(). mutex_ guards delay_
 * and until_, while the atomic failing_ spares succeeded() the lock when nothing has failed.
 */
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

std::chrono::milliseconds AcceptBackoff::failed(int err, Clock::time_point now) {
  constexpr std::chrono::milliseconds kFirst{5}, kLongest{1000};
  // Logged under the lock, so that the lines come in the order of the delays they name.
  const std::lock_guard lock(mutex_);
  if (now < until_) {  // another thread's failure set this delay: the same wait, rounded up
    // Rounding down would end the wait before until_: with 1.5 ms left this gives 2 ms.
    return std::chrono::ceil<std::chrono::milliseconds>(until_ - now);
  }
  // Zero means no failure since the last reset; 640 doubles to 1280, which is cut to 1000.
  delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
  until_ = now + delay_;
  failing_.store(true, std::memory_order_relaxed);
  const std::string text = delay_ >= 1s ? std::to_string(delay_.count() / 1000) + "s"
                                        : std::to_string(delay_.count()) + "ms";
  base::logLine("http: Accept error: accept: " + std::system_category().message(err) +
                "; retrying in " + text);
  return delay_;
}

void AcceptBackoff::resetAfterDelay(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // succeeded() reads failing_ without the lock, so a delay may still be running here.
  if (now < until_) return;
  failing_.store(false, std::memory_order_relaxed);
  delay_ = std::chrono::milliseconds{0};
  until_ = {};
}

}  // namespace server
