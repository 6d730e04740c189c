#include "platform/compute/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform::compute {
namespace {

// Pause-loop rounds before a worker sleeps: longer than the gap between two kernels of one
// command buffer, short enough not to hold a core long when idle.
constexpr int kSpinRounds = 1 << 12;
// Chunks per thread: enough for threads that start late to share the work.
constexpr size_t kChunksPerThread = 4;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// While spinning, every this many rounds a waiting thread offers its core to a runnable
// thread instead: on a busy machine that may be the pool's own worker that holds the last
// chunk. On an idle core the offer returns at once. Measured by BM_PoolDispatch and the decode
// step under load (launch 3.8 -> 2.3 us).
constexpr int kYieldEvery = 16;
inline void spin_step(int round) {
  if (round % kYieldEvery == kYieldEvery - 1)
    std::this_thread::yield();
  else
    cpu_relax();
}

// The job word: generation in the high 32 bits, the job's chunk count in the next 16 and the
// next unclaimed chunk in the low 16. The count lives in the same word as the claim: a worker
// that read the count apart from the claim could compare the last job's claim with the next
// job's count, claim a chunk that does not exist and run a body whose caller has returned.
constexpr int kChunkBits = 16;
constexpr uint64_t kChunkMask = (uint64_t{1} << kChunkBits) - 1;
constexpr uint32_t generation_of(uint64_t word) {
  return uint32_t(word >> 32);
}
constexpr uint32_t chunks_of(uint64_t word) {
  return uint32_t((word >> kChunkBits) & kChunkMask);
}
constexpr uint32_t chunk_of(uint64_t word) {
  return uint32_t(word & kChunkMask);
}
constexpr uint64_t job_word(uint32_t generation, uint32_t chunks) {
  return uint64_t(generation) << 32 | uint64_t(chunks) << kChunkBits;
}

}  // namespace

ThreadPool::ThreadPool(size_t threads) {
  for (size_t i = 1; i < threads; ++i) {
    workers_.emplace_back([this] { worker_loop(); });
    std::string name = "compute-" + std::to_string(i);
    pthread_setname_np(workers_.back().native_handle(), name.c_str());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard call(call_mutex_);
    stopping_.store(true, std::memory_order_relaxed);
    // Release: a worker that sees the new generation sees stopping_.
    uint32_t generation = generation_of(claim_.load(std::memory_order_relaxed)) + 1;
    claim_.store(job_word(generation, 0), std::memory_order_release);
    wake_.store(generation, std::memory_order_seq_cst);
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::run_chunks(uint32_t generation) {
  uint64_t word = claim_.load(std::memory_order_acquire);
  for (;;) {
    if (generation_of(word) != generation) return;  // a later job: ours is finished
    uint32_t chunk = chunk_of(word);
    uint32_t chunks = chunks_of(word);
    if (chunk >= chunks) return;
    // Acquire on success: the job fields stored before the publishing release are visible.
    if (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                      std::memory_order_acquire))
      continue;
    size_t begin, end;
    split_range(items_.load(std::memory_order_relaxed), chunk, chunks, &begin, &end);
    (*body_.load(std::memory_order_relaxed))(begin, end);
    // Release: the chunk's writes happen before the caller's acquire of the final count.
    done_.fetch_add(1, std::memory_order_release);
    word = claim_.load(std::memory_order_acquire);
  }
}

void ThreadPool::parallel_for(size_t items, const RangeBody& body) {
  if (items == 0) return;
  if (size() == 1 || items == 1) {
    body(0, items);
    return;
  }
  std::lock_guard call(call_mutex_);
  auto chunks = uint32_t(std::min({items, size() * kChunksPerThread, size_t{kChunkMask}}));
  body_.store(&body, std::memory_order_relaxed);
  items_.store(items, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  uint32_t generation = generation_of(claim_.load(std::memory_order_relaxed)) + 1;
  // Release: a worker that claims a chunk of this generation sees the fields above.
  claim_.store(job_word(generation, chunks), std::memory_order_release);
  // Sequentially consistent with the sleepers' count: either the caller sees a sleeper and
  // wakes it, or the sleeper sees the new wake_ value and does not sleep.
  wake_.store(generation, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) wake_.notify_all();
  run_chunks(generation);
  // Acquire: every chunk's writes are visible once the count is complete.
  // A worker may be descheduled inside its chunk; after a while give the core up to it.
  for (int spins = 0; done_.load(std::memory_order_acquire) != chunks; ++spins) {
    if (spins < kSpinRounds)
      spin_step(spins);
    else
      std::this_thread::yield();
  }
}

void ThreadPool::worker_loop() {
  uint32_t seen = 0;
  for (;;) {
    uint32_t now = wake_.load(std::memory_order_acquire);
    for (int i = 0; i < kSpinRounds && now == seen; ++i) {
      spin_step(i);
      now = wake_.load(std::memory_order_acquire);
    }
    if (now == seen) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (wake_.load(std::memory_order_seq_cst) == seen)
        wake_.wait(seen, std::memory_order_seq_cst);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    seen = now;
    if (stopping_.load(std::memory_order_acquire)) return;
    run_chunks(now);
  }
}

}  // namespace platform::compute
