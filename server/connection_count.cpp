#include "server/connection_count.h"

#include <malloc.h>

#include <algorithm>

#include "server/limits.h"

namespace server {

void ConnectionCount::started() { peak_ = std::max(peak_, live()); }

void ConnectionCount::ended() {
  const int now = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (peak_ >= static_cast<int>(kTrimAfterConnections)) burst_ = true;
  // Once per halving, down to none: a few calls per burst, each giving back what went since.
  if (burst_ && now <= peak_ / 2) {
    malloc_trim(0);
    peak_ = now;
    burst_ = now > 0;
  }
}

}  // namespace server
