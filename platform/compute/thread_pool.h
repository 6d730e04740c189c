// A persistent pool of kernel threads for fork-join work: parallel_for splits [0, items) into
// contiguous ranges, thread i of n takes range i, and the call returns once every range ran
// (the barrier between passes). The calling thread takes range 0.
// Workers spin briefly on the job counter before sleeping, so a stream of short kernels (a
// decode step launches a few hundred) pays no system call per launch.
// Thread-safe: concurrent parallel_for calls (from several queues) run one after another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  static constexpr size_t kCacheLine = 64;

  void worker_loop(size_t index);

  std::mutex call_mutex_;  // one parallel_for at a time
  // The job: written by the caller (holding call_mutex_) before it publishes the job by
  // bumping generation_ with release order; workers read them after an acquire load of
  // generation_. They are not rewritten before every worker has counted itself off in
  // pending_, so no worker ever reads a half-written job.
  const RangeBody* body_ = nullptr;
  size_t items_ = 0;
  size_t parts_ = 0;
  bool stopping_ = false;  // published like a job (a final generation)
  // Bumped once per job; workers spin on it, then sleep in wait().
  alignas(kCacheLine) std::atomic<uint32_t> generation_{0};  // 32 bits: waited on with a futex
  // Workers that have not yet finished the current job (every worker counts itself off, with
  // or without a range); the caller spins, then waits, until it is 0.
  alignas(kCacheLine) std::atomic<uint32_t> pending_{0};
  alignas(kCacheLine) std::vector<std::thread> workers_;
};

// Range i of n over `items`: [begin, end), sizes differing by at most one.
inline void split_range(size_t items, size_t part, size_t parts, size_t* begin, size_t* end) {
  size_t base = items / parts, extra = items % parts;
  *begin = part * base + (part < extra ? part : extra);
  *end = *begin + base + (part < extra ? 1 : 0);
}

}  // namespace platform::compute
