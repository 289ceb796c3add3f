/*
 * Derives worker counts from the CPU affinity mask and the soft open-file limit, keeping no state
 * between calls.
 */
#include "server/io/worker_group.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

namespace server {

unsigned allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned affordableWorkers(unsigned wanted, long lowestFree, long perWorker) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const long free = static_cast<long>(limit.rlim_cur) - lowestFree;
  if (free < perWorker + 1) return 0;
  // With 1014 free and 4 per worker, 1014 / 4 / 4 gives 63; with 6 free the division gives 0,
  // which the maximum raises to one worker.
  const long fit = std::max(1L, free / 4 / perWorker);
  return static_cast<unsigned>(std::min<long>(fit, wanted));
}

}  // namespace server
