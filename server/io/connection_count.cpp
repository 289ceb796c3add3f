#include "server/io/connection_count.h"

#include <malloc.h>

#include <algorithm>

#include "server/limits.h"

namespace server {
namespace {

// Whether the allocator is a sanitizer's rather than the C library's: glibc's arenas are not
// there to trim then, and malloc_trim crashes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif
#else
constexpr bool kSanitizedAllocator = false;
#endif

}  // namespace

void ConnectionCount::started() { peak_ = std::max(peak_, live()); }

void ConnectionCount::ended() {
  const int now = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (peak_ >= static_cast<int>(kTrimAfterConnections)) burst_ = true;
  // Once per halving, down to none: a few calls per burst, each giving back what went since.
  if (burst_ && now <= peak_ / 2) {
    if constexpr (!kSanitizedAllocator) malloc_trim(0);
    peak_ = now;
    burst_ = now > 0;
  }
}

}  // namespace server
