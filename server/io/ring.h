// One io_uring and its ring of provided read buffers: the kernel takes a buffer from the ring
// only when bytes arrive for a read, so a read waiting on an idle connection holds none.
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

  // Submits what is queued and waits for a completion: 0, or a failure as -errno (a signal or
  // a full completion queue count as none).
  int submitAndWait() {
    const int rc = io_uring_submit_and_wait(&ring_, 1);
    return rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY ? rc : 0;
  }
  void submit() { io_uring_submit(&ring_); }

  // Calls `handle(userData, res, flags)` for each completion that has come, then lets the
  // kernel reuse their places.
  template <class F>
  void forEachCompletion(F handle) {
    unsigned head = 0, seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      handle(cqe->user_data, cqe->res, cqe->flags);
    }
    io_uring_cq_advance(&ring_, seen);
  }

  // Asks for the bytes of `fd` as they come, each completion's in a buffer the kernel takes
  // then: one request, many completions. Every completion but the last carries
  // IORING_CQE_F_MORE; the last is the peer's end, a failure (-ENOBUFS when the buffers were
  // all taken, -ECANCELED when cancelled), or bytes when the kernel ended it for its own reasons.
  void prepareReads(int fd, std::uint64_t data) {
    io_uring_sqe* sqe = entry(data);
    io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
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
