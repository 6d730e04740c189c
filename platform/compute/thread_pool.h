// A persistent pool of kernel threads for fork-join work: parallel_for splits [0, items) into
// contiguous ranges, thread i of n takes range i, and the call returns once every range ran
// (the barrier between passes). The calling thread takes range 0.
// Thread-safe: concurrent parallel_for calls (from several queues) run one after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::compute {

class ThreadPool {
 public:
  using RangeBody = std::function<void(size_t begin, size_t end)>;

  explicit ThreadPool(size_t threads);  // threads >= 1, counting the caller
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return workers_.size() + 1; }
  void parallel_for(size_t items, const RangeBody& body);

 private:
  void worker_loop(size_t index);

  std::mutex call_mutex_;  // one parallel_for at a time
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  // The job being run; guarded by mutex_. A worker starts on a new generation only, so it
  // never runs the same job twice; the caller waits until `pending_` is 0 before returning,
  // so `body_` outlives every use.
  const RangeBody* body_ = nullptr;  // guarded by mutex_
  size_t items_ = 0;                 // guarded by mutex_
  size_t parts_ = 0;                 // ranges of the current job; guarded by mutex_
  size_t generation_ = 0;            // bumped per job; guarded by mutex_
  size_t pending_ = 0;               // worker ranges not yet finished; guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::vector<std::thread> workers_;
};

// Range i of n over `items`: [begin, end), sizes differing by at most one.
inline void split_range(size_t items, size_t part, size_t parts, size_t* begin, size_t* end) {
  size_t base = items / parts, extra = items % parts;
  *begin = part * base + (part < extra ? part : extra);
  *end = *begin + base + (part < extra ? 1 : 0);
}

}  // namespace platform::compute
