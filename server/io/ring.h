// One io_uring and its ring of provided read buffers: the kernel takes a buffer from the ring
// only when bytes arrive for a read, so a read waiting on an idle connection holds none. The
// real ring behind the io_uring transport's seam (server/io/uring/kernel.h): every request the
// transport makes is one member here, and no submission entry leaves this class.
//
// Belongs to one thread, the one that calls start() and submits from then on; only fd() is used
// from others (as the address of a message).
#ifndef SERVER_IO_RING_H_
#define SERVER_IO_RING_H_

#include <liburing.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "server/limits.h"

namespace server {

class Ring {
 public:
  // The group the buffers are registered as, for reads that select one.
  static constexpr int kBufferGroup = 0;

  // `bufferCount` read buffers of kUringBufferBytes: a power of two, at most 32768.
  explicit Ring(unsigned bufferCount) : bufferCount_(bufferCount) {}
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Makes the ring and its buffers; returns "" or why not.
  std::string open();
  // Makes the calling thread the ring's own, before it submits anything; returns "" or why not.
  std::string start();
  // Whether this kernel has every request the transport makes.
  bool hasWhatIsUsed();

  int fd() const { return ring_.ring_fd; }

  // Submits what is queued and waits for a completion: 0, or a failure as -errno (a signal or
  // a full completion queue count as none).
  int submitAndWait() {
    const int rc = io_uring_submit_and_wait(&ring_, 1);
    return rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY ? rc : 0;
  }
  void submit() { io_uring_submit(&ring_); }

  // Calls `handle(userData, res, flags)` for each completion that had come by the call, then
  // lets the kernel reuse their places. (The queue's tail is read once: what comes meanwhile
  // waits for the next call.)
  template <class F>
  void forEachCompletion(F handle) {
    const unsigned first = *ring_.cq.khead;
    const unsigned tail = io_uring_smp_load_acquire(ring_.cq.ktail);
    const unsigned mask = ring_.cq.ring_mask;
    const io_uring_cqe* const cqes = ring_.cq.cqes;
    for (unsigned head = first; head != tail; ++head) {
      const io_uring_cqe& cqe = cqes[head & mask];
      handle(cqe.user_data, cqe.res, cqe.flags);
    }
    io_uring_cq_advance(&ring_, tail - first);
  }

  // The requests the transport makes, each carrying `data` to its completions. The memory a
  // request names (bytes to send, a timeout's time, a read's buffer) must stay as it is until the
  // request completes (a timeout's: until it is submitted).

  // Asks for the bytes of `fd` as they come, each completion's in a buffer the kernel takes
  // then: one request, many completions. Every completion but the last carries
  // IORING_CQE_F_MORE; the last is the peer's end, a failure (-ENOBUFS when the buffers were
  // all taken, -ECANCELED when cancelled), or bytes when the kernel ended it for its own reasons.
  void reads(int fd, std::uint64_t data) {
    io_uring_sqe* sqe = entry(data);
    io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
  }
  // Sends `size` bytes from `bytes` (send(2)'s `flags`); completes with how many went, or -errno.
  void send(int fd, const char* bytes, std::size_t size, int flags, std::uint64_t data) {
    io_uring_prep_send(entry(data), fd, bytes, size, flags);
  }
  // Completes once `fd` is ready for `events` (poll(2)'s), with the events that are.
  void poll(int fd, unsigned events, std::uint64_t data) {
    io_uring_prep_poll_add(entry(data), fd, events);
  }
  // Completes (-ETIME) once `wait` has passed.
  void timeout(const __kernel_timespec& wait, std::uint64_t data) {
    io_uring_prep_timeout(entry(data), const_cast<__kernel_timespec*>(&wait), 0, 0);
  }
  // Completes with a connection accepted on the listening socket `fd` (accept4(2)'s `flags`), or
  // -errno.
  void accept(int fd, int flags, std::uint64_t data) {
    io_uring_prep_accept(entry(data), fd, nullptr, nullptr, flags);
  }
  // Reads at most `size` bytes of `fd` into `into`; completes with how many, or -errno.
  void read(int fd, void* into, unsigned size, std::uint64_t data) {
    io_uring_prep_read(entry(data), fd, into, size, 0);
  }
  // Cancels the request whose user data is `target`; the cancel's own completion carries
  // `data`.
  void cancel(std::uint64_t target, std::uint64_t data) {
    io_uring_prep_cancel64(entry(data), target, 0);
  }

  // The bytes a read's completion put in buffer `id`.
  std::string_view bytes(unsigned id, int res) const {
    return {buffers_ + std::size_t{id} * kUringBufferBytes, static_cast<std::size_t>(res)};
  }
  // Buffer `id` goes back to the ring, for the next read.
  void giveBack(unsigned id) {
    io_uring_buf_ring_add(bufferRing_, buffers_ + std::size_t{id} * kUringBufferBytes,
                          kUringBufferBytes, static_cast<unsigned short>(id), mask(), 0);
    io_uring_buf_ring_advance(bufferRing_, 1);
    ++givenBack_;
  }
  // How many buffers went back since the last call.
  std::size_t takeGivenBack() { return std::exchange(givenBack_, 0); }

  // A completion on ring `to` with user data `data` and result `res`; this ring's own
  // completion of the sending carries `ownData`.
  void message(const Ring& to, std::uint64_t data, int res, std::uint64_t ownData) {
    io_uring_prep_msg_ring(entry(ownData), to.fd(), static_cast<unsigned>(res), data, 0);
  }

 private:
  // A free submission entry carrying `data`, submitting what is queued when there is none.
  io_uring_sqe* entry(std::uint64_t data) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    io_uring_sqe_set_data64(sqe, data);
    return sqe;
  }

  std::size_t ringBytes() const { return bufferCount_ * sizeof(io_uring_buf); }
  int mask() const { return static_cast<int>(bufferCount_ - 1); }

  const unsigned bufferCount_;
  io_uring ring_{};
  bool open_ = false;
  bool disabled_ = false;  // until start()
  io_uring_buf_ring* bufferRing_ = nullptr;
  char* buffers_ = nullptr;
  std::size_t givenBack_ = 0;
};

}  // namespace server

#endif  // SERVER_IO_RING_H_
