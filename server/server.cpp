#include "server/server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "server/io/epoll.h"
#include "server/io/listener.h"
#include "server/io/uring.h"
#include "server/io/worker_group.h"
#include "server/limits.h"

namespace server {

Stopped serve(std::string_view listenAddr, std::span<const Route> routes,
              const ServeOptions& options) {
  // Before any thread starts, so that every one inherits the block.
  const StopSignals signals;
  base::Result<Listener> listener = openListener(listenAddr);
  if (!listener) return {listener.error(), 0};
  if (options.listening) options.listening(listener->port);
  // As many workers as CPUs, as far as the open-file limit allows; on io_uring where the kernel
  // and the sandbox allow it, else on epoll. A worker's share of the limit counts the
  // descriptors that connections leave free for it (DescriptorReserve).
  const unsigned cpus = allowedCpus();
  const long lowestFree = listener->fd.get() + 1L;
  constexpr long kRingShare = uring::kDescriptorsPerWorker + kReservedDescriptorsPerWorker;
  constexpr long kLoopShare = epoll::kDescriptorsPerWorker + kReservedDescriptorsPerWorker;
  if (const unsigned rings = affordableWorkers(cpus, lowestFree, kRingShare); rings > 0) {
    const uring::Settings settings{options.uringBuffers, signals.fd()};
    if (std::optional<Stopped> ended = uring::serve(listener->fd, routes, rings, settings)) {
      return *ended;
    }
  }
  const unsigned loops = affordableWorkers(cpus, lowestFree, kLoopShare);
  base::Result<Stopped> ended = epoll::serve(listener->fd, routes, loops, signals.fd());
  if (!ended) return {listener->what + ": " + ended.error(), 0};
  return *ended;
}

}  // namespace server
