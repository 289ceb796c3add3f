// server::uring::serve (server/io/uring.h): the io_uring transport's workers on the real
// kernel. The only place the transport is instantiated in the program.
#include <fcntl.h>

#include <cstddef>
#include <latch>
#include <memory>

#include "server/io/uring.h"
#include "server/io/uring/kernel.h"
#include "server/io/uring/transport.h"

namespace server::uring {

namespace {

// The real kernel as a type of this file alone: every function of the transport instantiated
// for it then has internal linkage, and the compiler inlines the loop's parts into one another
// as it would within one file (with external linkage it keeps many of them apart, and a request
// costs more: docs/performance.md).
struct Real : Kernel {};

}  // namespace

std::optional<Stopped> serve(base::UniqueFd& listener, std::span<const Route> routes,
                             unsigned workers, const Settings& settings) {
  using RealWorker = Worker<Real>;
  RealWorker::Group group;
  for (unsigned i = 0; i < workers; ++i) {
    auto worker = std::make_unique<RealWorker>(group, i, routes, settings.buffers);
    if (!worker->ring().open().empty() || (i == 0 && !worker->ring().hasWhatIsUsed())) {
      if (i == 0) return std::nullopt;  // the epoll transport serves
      break;                            // as many workers as the limits allow
    }
    group.add(std::move(worker));
  }
  // Requests on a non-blocking file fail rather than wait on some kernels: the ring waits.
  const int flags = fcntl(listener.get(), F_GETFL);
  if (flags >= 0) fcntl(listener.get(), F_SETFL, flags & ~O_NONBLOCK);
  Listening<Real> listening(listener, group.size());
  std::latch started(static_cast<std::ptrdiff_t>(group.size()));
  for (const auto& worker : group) {
    worker->accept(listening);
    worker->startWith(started);
  }
  group[0].watch(settings.signals);
  return group.run();
}

}  // namespace server::uring
