// A persistent pool of kernel threads for fork-join work: parallel_for cuts [0, items) into
// contiguous chunks (a few per thread) that the caller and the workers claim one at a time,
// and returns once every chunk ran (the barrier between passes). A worker the system has not
// scheduled yet delays nobody: the others take its chunks.
// Workers spin briefly on the job word before sleeping, so a stream of short kernels (a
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

  void worker_loop();
  // Claims and runs chunks of job `generation` until none is left.
  void run_chunks(uint32_t generation);

  std::mutex call_mutex_;  // one parallel_for at a time
  // The job, stored (relaxed) by the caller before it publishes the job with a release store
  // of claim_; a worker reads them only after claiming a chunk of that job (acquire), and the
  // caller rewrites them only after every claimed chunk is done, so they never change under a
  // worker that uses them.
  std::atomic<const RangeBody*> body_{nullptr};
  std::atomic<size_t> items_{0};
  std::atomic<bool> stopping_{false};
  // The job word: generation, chunk count and next unclaimed chunk (see thread_pool.cc).
  alignas(kCacheLine) std::atomic<uint64_t> claim_{0};
  // Low 32 bits of claim_'s generation, what sleeping workers wait on (a futex word).
  alignas(kCacheLine) std::atomic<uint32_t> wake_{0};
  // Workers asleep or about to sleep on wake_; the caller skips the wake-up call when 0.
  alignas(kCacheLine) std::atomic<uint32_t> sleepers_{0};
  // Chunks of the current job finished; the caller returns when it reaches the job's count.
  alignas(kCacheLine) std::atomic<uint32_t> done_{0};
  alignas(kCacheLine) std::vector<std::thread> workers_;
};

// Range i of n over `items`: [begin, end), sizes differing by at most one.
inline void split_range(size_t items, size_t part, size_t parts, size_t* begin, size_t* end) {
  size_t base = items / parts, extra = items % parts;
  *begin = part * base + (part < extra ? part : extra);
  *end = *begin + base + (part < extra ? 1 : 0);
}

}  // namespace platform::compute
