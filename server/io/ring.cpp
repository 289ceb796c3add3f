#include "server/io/ring.h"

#include <sys/mman.h>

#include <cerrno>
#include <system_error>

namespace server {
namespace {

constexpr unsigned kRingEntries = 4096;

std::string systemText(int err) { return std::system_category().message(err); }

}  // namespace

Ring::~Ring() {
  if (bufferRing_) munmap(bufferRing_, ringBytes());
  if (buffers_) munmap(buffers_, bufferCount_ * kUringBufferBytes);
  if (open_) io_uring_queue_exit(&ring_);
}

std::string Ring::open() {
  // One thread submits to the ring, its worker's: told so, the kernel skips the locking that
  // several would need (docs/performance.md has what it gained). Such a ring is made disabled,
  // and enabled by that thread (start()).
  constexpr unsigned kOneIssuer = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_R_DISABLED;
  // The kernel's work for the ring (a receive's bytes put in a buffer, a send's completion) waits
  // for the worker to ask for completions, and each asking runs a bounded share of it: so a
  // batch on thousands of busy connections is some tens of completions, not thousands (each
  // then taking one of the read buffers, which run out, and a cache line of every socket evicted
  // before its answer goes). Thousands of connections are served faster so, with a far shorter
  // tail of waits, and a few hundred somewhat slower (measured in docs/performance.md).
  constexpr unsigned kDeferred = IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE | kOneIssuer;
  constexpr unsigned kHinted = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_CQSIZE | kOneIssuer;
  io_uring_params params{};
  int rc = -EINVAL;
  // A kernel without deferred task runs refuses the first with EINVAL, one without task-run
  // hints or one issuer the second.
  for (const unsigned flags : {kDeferred, kHinted, 0u}) {
    params = io_uring_params{};
    params.flags = flags;
    params.cq_entries = 4 * kRingEntries;
    rc = io_uring_queue_init_params(kRingEntries, &ring_, &params);
    disabled_ = (flags & IORING_SETUP_R_DISABLED) != 0;
    if (rc != -EINVAL) break;
  }
  if (rc < 0) return "io_uring_setup: " + systemText(-rc);
  open_ = true;
  if (!(params.features & IORING_FEAT_NODROP)) return "io_uring: completions may be dropped";
  if (bufferCount_ == 0 || (bufferCount_ & (bufferCount_ - 1)) != 0 || bufferCount_ > 32768) {
    return "io_uring: the read buffers must be a power of two up to 32768";
  }
  void* ring =
      mmap(nullptr, ringBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* buffers = mmap(nullptr, bufferCount_ * kUringBufferBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ring == MAP_FAILED || buffers == MAP_FAILED) {
    const int err = errno;
    if (ring != MAP_FAILED) munmap(ring, ringBytes());
    if (buffers != MAP_FAILED) munmap(buffers, bufferCount_ * kUringBufferBytes);
    return "mmap: " + systemText(err);
  }
  bufferRing_ = static_cast<io_uring_buf_ring*>(ring);
  buffers_ = static_cast<char*>(buffers);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uintptr_t>(bufferRing_);
  reg.ring_entries = bufferCount_;
  reg.bgid = kBufferGroup;
  if (const int err = io_uring_register_buf_ring(&ring_, &reg, 0); err < 0) {
    return "io_uring_register_buf_ring: " + systemText(-err);
  }
  io_uring_buf_ring_init(bufferRing_);
  for (unsigned id = 0; id < bufferCount_; ++id) {
    io_uring_buf_ring_add(bufferRing_, buffers_ + std::size_t{id} * kUringBufferBytes,
                          kUringBufferBytes, static_cast<unsigned short>(id), mask(),
                          static_cast<int>(id));
  }
  io_uring_buf_ring_advance(bufferRing_, static_cast<int>(bufferCount_));
  return {};
}

std::string Ring::start() {
  if (!disabled_) return {};
  if (const int rc = io_uring_enable_rings(&ring_); rc < 0) {
    return "io_uring_register: " + systemText(-rc);
  }
  disabled_ = false;
  return {};
}

bool Ring::hasWhatIsUsed() {
  io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
  if (probe == nullptr) return false;
  bool all = true;
  // Multishot receive cannot be probed itself: IORING_OP_SEND_ZC came with it (Linux 6.0).
  for (int op :
       {IORING_OP_ACCEPT, IORING_OP_RECV, IORING_OP_SEND, IORING_OP_READ, IORING_OP_TIMEOUT,
        IORING_OP_ASYNC_CANCEL, IORING_OP_MSG_RING, IORING_OP_SEND_ZC}) {
    all = all && io_uring_opcode_supported(probe, op);
  }
  io_uring_free_probe(probe);
  return all;
}

}  // namespace server
