#include "server/http/held_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace server {
namespace {

// The process's count of what every share holds, and the bound it may not pass (held_input.h
// says who changes them and why they are the process's).
std::atomic<std::size_t> inAll{0};
std::atomic<std::size_t> budget{kHeldBytesBudget};

std::size_t pageBytes() {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t wholePages(std::size_t bytes) {
  const std::size_t page = pageBytes();
  return (bytes + page - 1) / page * page;
}

// A larger mapping with the bytes of `old` (of `oldBytes`), which is given up: moved by the
// kernel, without a copy. ThreadSanitizer does not see mremap, and would take the moved pages for
// whatever was at their new address before (a race with another thread's old writes), so under
// it the bytes are copied into a new mapping instead.
void* remap(void* old, std::size_t oldBytes, std::size_t bytes) {
#ifdef __SANITIZE_THREAD__
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return p;
  std::memcpy(p, old, oldBytes);
  munmap(old, oldBytes);
  return p;
#else
  return mremap(old, oldBytes, bytes, MREMAP_MAYMOVE);
#endif
}

}  // namespace

bool HeldBytes::resize(std::size_t bytes, bool overBudget) {
  if (bytes <= bytes_) {
    if (bytes < bytes_) inAll.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
    bytes_ = bytes;
    return true;
  }
  const std::size_t more = bytes - bytes_;
  if (overBudget) {
    inAll.fetch_add(more, std::memory_order_relaxed);
  } else {
    const std::size_t limit = budget.load(std::memory_order_relaxed);
    std::size_t now = inAll.load(std::memory_order_relaxed);
    do {
      if (now > limit || more > limit - now) return false;
    } while (!inAll.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
  }
  bytes_ = bytes;
  return true;
}

std::size_t heldBytesInAll() { return inAll.load(std::memory_order_relaxed); }

std::size_t setHeldBytesBudget(std::size_t bytes) {
  return budget.exchange(bytes, std::memory_order_relaxed);
}

bool HeldInput::grow(std::size_t needed, bool overBudget) {
  if (needed <= kSmallHeldBytes) {
    const std::size_t capacity = std::max(needed, std::min(capacity_ * 2, kSmallHeldBytes));
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    return true;
  }
  const std::size_t capacity = wholePages(needed);
  const std::size_t before = share_.bytes();
  if (!share_.resize(capacity, overBudget)) return false;
  void* p = before != 0 ? remap(data_, capacity_, capacity)
                        : mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    share_.resize(before, true);
    throw std::bad_alloc();
  }
  if (before == 0) {  // from the heap
    if (size_ != 0) std::memcpy(p, data_, size_);
    std::free(data_);
  }
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
  return true;
}

void HeldInput::keepLast(std::size_t n) {
  if (n == 0) return clear();
  if (n < size_) std::memmove(data_, data_ + (size_ - n), n);
  size_ = n;
  if (!mapped()) return;
  if (n <= kSmallHeldBytes) {  // back to the heap, the mapping unmapped
    void* p = std::malloc(n);
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, data_, n);
    munmap(data_, capacity_);
    share_.resize(0);
    data_ = static_cast<char*>(p);
    capacity_ = n;
    return;
  }
  const std::size_t capacity = wholePages(n);
  if (capacity == capacity_) return;
  // Shrinking in place cannot fail, and keeps the bytes where they are.
  munmap(data_ + capacity, capacity_ - capacity);
  capacity_ = capacity;
  share_.resize(capacity);
}

void HeldInput::giveBack() {
  if (mapped()) {
    munmap(data_, capacity_);
    share_.resize(0);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace server
