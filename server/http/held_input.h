// What a session holds of a request between reads, and the one budget of the process that the
// larger holdings draw on.
//
// HeldInput is the input a connection has received and not yet consumed: a head, or a chunk
// line, not yet whole. Its buffer is as large as its bytes and grows only as they come: up to
// kSmallHeldBytes on the heap, doubling; beyond, in a mapping of its own of whole pages, which
// the kernel grows without copying, and which is unmapped as soon as what is left fits the small
// size again, so that its memory goes back to the system at once.
//
// HeldBytes is a share of the budget. The budget is state shared by the whole process: one
// count of the bytes of every such mapping and of every request line longer than
// kSmallHeldBytes that a parser keeps, summed over the connections of every worker, and bounded
// by kHeldBytesBudget (server/limits.h says what a peer past it gets). It is not per request or
// per worker because what it bounds, the machine's memory, is one for all connections. Each
// worker thread changes it through its own sessions' shares, as one of their large buffers grows,
// shrinks or goes; the count is one atomic, changed with relaxed order: it orders no other
// memory, it only bounds. Bytes below kSmallHeldBytes never touch it, so a request of the common
// size pays nothing for it. Every share is given back when its holder goes: a head that
// completes, is refused, or whose connection ends returns all it held.
//
// The process's state here is two atomics in held_input.cpp: the count of the bytes held, and
// the budget itself (kHeldBytesBudget unless a test set another); and the page size, read once.
// A HeldInput or a HeldBytes belongs to one session, on that session's thread; heldBytesInAll()
// may be called from any thread.
#ifndef SERVER_HTTP_HELD_INPUT_H_
#define SERVER_HTTP_HELD_INPUT_H_

#include <cstddef>
#include <cstring>
#include <string_view>

#include "server/limits.h"

namespace server {

// A share of the budget, given back when the object goes.
class HeldBytes {
 public:
  HeldBytes() = default;
  ~HeldBytes() {
    if (bytes_ != 0) resize(0);
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // Makes the share `bytes`. Returns false, changing nothing, when growing it would take the
  // sum past the budget, unless `overBudget`: bytes already in hand for a moment, or input
  // left while the peer reads its answers.
  bool resize(std::size_t bytes, bool overBudget = false);
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

// The bytes that all shares hold together.
std::size_t heldBytesInAll();

// The budget, kHeldBytesBudget unless a test set another (while no session runs); returns the
// one before.
std::size_t setHeldBytesBudget(std::size_t bytes);

class HeldInput {
 public:
  HeldInput() = default;
  ~HeldInput() { giveBack(); }
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  char* data() { return data_; }
  // Bytes of the buffer, and of them those drawn on the budget (for tests).
  std::size_t capacity() const { return capacity_; }
  std::size_t charged() const { return share_.bytes(); }

  // Appends `bytes`. Returns false, having appended nothing, when the buffer would grow past
  // kSmallHeldBytes and the budget has no room for it, unless `overBudget` (HeldBytes::resize).
  bool append(std::string_view bytes, bool overBudget = false) {
    if (bytes.empty()) return true;
    if (bytes.size() > capacity_ - size_ && !grow(size_ + bytes.size(), overBudget)) return false;
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
  }

  // Keeps the last `n` bytes alone, in a buffer that they fit.
  void keepLast(std::size_t n);

  // Empties it; a buffer larger than kKeptBufferBytes goes back.
  void clear() {
    size_ = 0;
    if (capacity_ > kKeptBufferBytes) giveBack();
  }

 private:
  bool grow(std::size_t needed, bool overBudget);
  void giveBack();
  bool mapped() const { return share_.bytes() != 0; }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  HeldBytes share_;  // a mapping's size; 0 for the heap
};

}  // namespace server

#endif  // SERVER_HTTP_HELD_INPUT_H_
