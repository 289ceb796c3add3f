// How many connections a worker serves, and the memory they leave behind once gone.
#ifndef SERVER_IO_CONNECTION_COUNT_H_
#define SERVER_IO_CONNECTION_COUNT_H_

#include <atomic>

namespace server {

// The connections of one worker. Any thread may count one in (added(), when it hands a socket to
// the worker), count it out again if the handing failed (dropped()) and read the count; the
// rest happens on the worker's thread. After a peak of at least kTrimAfterConnections, the
// memory that the gone connections held is given back to the system (malloc_trim) each time
// the count halves, down to none: freed memory otherwise stays with the process after a burst.
// (Not under a sanitizer: its allocator is not the C library's, and has no arenas to trim.)
class ConnectionCount {
 public:
  void added() { live_.fetch_add(1, std::memory_order_relaxed); }
  void dropped() { live_.fetch_sub(1, std::memory_order_relaxed); }
  int live() const { return live_.load(std::memory_order_relaxed); }
  // On the worker's thread: a connection begins, or has ended.
  void started();
  void ended();

 private:
  std::atomic<int> live_{0};
  // The worker's thread alone uses these: the peak since memory was last given back, and
  // whether a burst is draining.
  int peak_ = 0;
  bool burst_ = false;
};

}  // namespace server

#endif  // SERVER_IO_CONNECTION_COUNT_H_
