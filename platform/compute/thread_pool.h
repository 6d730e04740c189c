// A persistent pool of kernel threads for fork-join work: parallel_for cuts [0, items) into
// contiguous chunks (a few per thread), hands each thread its own run of them, and returns
// once every chunk ran (the barrier between passes). Each thread claims its own chunks one at
// a time from a word of its own, which the others touch only once their own runs are done;
// then it takes what is left of theirs. So a short kernel pays no contended claim per chunk,
// and a worker the system has not scheduled yet delays nobody: the others take its chunks.
// Workers spin briefly on the job's generation before sleeping, so a stream of short kernels (a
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

// Memory the next job will stream through: item i's bytes start at base + i * item_bytes, and
// none lies past base + size. Threads that run out of work warm what they will read first.
struct StreamHint {
  const uint8_t* base = nullptr;
  size_t size = 0;
  size_t item_bytes = 0;
  size_t items = 0;
};

struct ByteRange {
  size_t from = 0, to = 0;  // [from, to), empty when from >= to
};

class ThreadPool {
 public:
  using RangeBody = std::function<void(size_t begin, size_t end)>;

  explicit ThreadPool(size_t threads);  // threads >= 1, counting the caller
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return workers_.size() + 1; }
  // `next`: what the job after this one streams through (see StreamHint); a thread that has
  // no chunk left asks for the start of its own run of that job.
  void parallel_for(size_t items, const RangeBody& body, const StreamHint& next = {});

  // The bytes of `hint`'s memory that slot `slot` of a pool of `slots` threads reads first in
  // that job: the start of its first chunk, at most `limit` bytes, never past hint.size.
  static ByteRange first_run_bytes(const StreamHint& hint, size_t slot, size_t slots, size_t limit);

 private:
  static constexpr size_t kCacheLine = 64;

  void worker_loop(size_t self);
  // Claims and runs chunks of job `generation`, from slot `self` on, until none is left.
  void run_chunks(uint32_t generation, size_t self);
  // Chunks of job `generation` finished so far, summed over the threads.
  uint32_t finished(uint32_t generation) const;
  // The addresses of the first bytes of slot `self`'s run in the job the current hint
  // describes.
  ByteRange next_run_bytes(size_t self) const;
  // Asks for up to `limit` bytes from addresses->from into the L2 cache; advances from.
  static void warm(ByteRange* addresses, size_t limit);

  // One thread's run of chunks (see thread_pool.cc for the word), on a line of its own.
  struct alignas(kCacheLine) Slot {
    std::atomic<uint64_t> word{0};
  };

  std::mutex call_mutex_;  // one parallel_for at a time
  // The job, stored (relaxed) by the caller before it publishes the job with a release store
  // of the slots; a worker reads them only after claiming a chunk of that job (acquire), and the
  // caller rewrites them only after every claimed chunk is done, so they never change under a
  // worker that uses them.
  std::atomic<const RangeBody*> body_{nullptr};
  std::atomic<size_t> items_{0};
  std::atomic<uint32_t> chunks_{0};
  // The current job's hint; a late reader may see parts of the next job's, which costs only
  // wasted prefetches (they never fault).
  std::atomic<const uint8_t*> hint_base_{nullptr};
  std::atomic<size_t> hint_size_{0}, hint_item_bytes_{0}, hint_items_{0};
  std::atomic<bool> stopping_{false};
  uint32_t generation_ = 0;  // the last job's, under call_mutex_
  std::vector<Slot> slots_;  // slot 0 is the caller's, slot i worker i's
  // The last job's generation, what spinning and sleeping workers wait on (a futex word).
  alignas(kCacheLine) std::atomic<uint32_t> wake_{0};
  // Workers asleep or about to sleep on wake_; the caller skips the wake-up call when 0.
  alignas(kCacheLine) std::atomic<uint32_t> sleepers_{0};
  // Chunks each thread finished, tagged with their job's generation (the thread's own line:
  // only it writes there); the caller returns when the current job's counts reach its chunks.
  struct alignas(kCacheLine) Done {
    std::atomic<uint64_t> word{0};
  };
  std::vector<Done> done_;
  alignas(kCacheLine) std::vector<std::thread> workers_;
};

// Range i of n over `items`: [begin, end), sizes differing by at most one.
inline void split_range(size_t items, size_t part, size_t parts, size_t* begin, size_t* end) {
  size_t base = items / parts, extra = items % parts;
  *begin = part * base + (part < extra ? part : extra);
  *end = *begin + base + (part < extra ? 1 : 0);
}

}  // namespace platform::compute
