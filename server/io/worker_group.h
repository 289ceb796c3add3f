// The workers of a transport: how many there are, which one takes a new connection, how serving
// ended, and their threads.
//
// One worker per CPU of the process's affinity mask, as far as the open-file limit leaves room.
// A Worker has `ConnectionCount& connections()` and `void run()`, which serves until the worker
// is told to stop.
#ifndef SERVER_IO_WORKER_GROUP_H_
#define SERVER_IO_WORKER_GROUP_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "server/io/connection_count.h"
#include "server/io/stop.h"

namespace server {

// How many CPUs this process may run on: its affinity mask.
unsigned allowedCpus();

// How many workers the open-file limit leaves room for, at most `wanted`, each holding
// `perWorker` descriptors: at most a quarter of the descriptors still free go to workers, the
// rest stays for connections. Zero when not even one worker and a connection fit. `lowestFree`
// is the lowest descriptor not in use (descriptors are handed out lowest first).
unsigned affordableWorkers(unsigned wanted, long lowestFree, long perWorker);

template <class Worker>
class WorkerGroup {
 public:
  void add(std::unique_ptr<Worker> worker) { workers_.push_back(std::move(worker)); }
  std::size_t size() const { return workers_.size(); }
  bool empty() const { return workers_.empty(); }
  Worker& operator[](std::size_t i) const { return *workers_[i]; }
  auto begin() const { return workers_.begin(); }
  auto end() const { return workers_.end(); }

  // The worker serving the fewest connections, the new one counted in already.
  Worker& leastBusy() const {
    Worker* best = workers_[0].get();
    int fewest = best->connections().live();
    for (std::size_t i = 1; i < workers_.size(); ++i) {
      const int n = workers_[i]->connections().live();
      if (n < fewest) {
        best = workers_[i].get();
        fewest = n;
      }
    }
    best->connections().added();
    return *best;
  }

  // The connections of every worker.
  int live() const {
    int n = 0;
    for (const auto& w : workers_) n += w->connections().live();
    return n;
  }

  // Records how serving ended, if nothing was recorded yet; any thread may call it. Returns
  // whether this was the first ending, whose caller tells the workers to stop.
  bool end(Stopped why) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    ended_ = true;
    stopped_ = std::move(why);
    return true;
  }

  // Runs every worker, the first on the calling thread, until all have stopped; returns how
  // serving ended.
  Stopped run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers_.size(); ++i) {
      threads.emplace_back([&worker = *workers_[i]] { worker.run(); });
    }
    workers_[0]->run();
    for (std::thread& t : threads) t.join();
    std::lock_guard lock(mutex_);
    return ended_ ? stopped_ : Stopped{"serving stopped", 0};
  }

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mutex_;
  bool ended_ = false;
  Stopped stopped_;
};

}  // namespace server

#endif  // SERVER_IO_WORKER_GROUP_H_
