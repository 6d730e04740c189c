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
// Bytes of its next run a thread out of work asks for (into its L2 cache): the memory
// pipeline then stays busy across the barrier between two kernels.
constexpr size_t kWarmBytes = 16 << 10;
constexpr size_t kLineBytes = 64;
// What the caller asks for between two looks at the job's count.
constexpr size_t kWarmStepBytes = 8 * kLineBytes;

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

// A slot word: generation in the high 32 bits, the end of the slot's chunks in the next 16
// and its next unclaimed chunk in the low 16. The bounds live in the same word as the claim:
// a worker that read them apart from the claim could compare the last job's claim with the
// next job's bounds, claim a chunk that does not exist and run a body whose caller has
// returned.
constexpr int kChunkBits = 16;
constexpr uint64_t kChunkMask = (uint64_t{1} << kChunkBits) - 1;
constexpr uint32_t generation_of(uint64_t word) {
  return uint32_t(word >> 32);
}
constexpr uint32_t end_of(uint64_t word) {
  return uint32_t((word >> kChunkBits) & kChunkMask);
}
constexpr uint32_t chunk_of(uint64_t word) {
  return uint32_t(word & kChunkMask);
}
constexpr uint64_t slot_word(uint32_t generation, uint32_t begin, uint32_t end) {
  return uint64_t(generation) << 32 | uint64_t(end) << kChunkBits | begin;
}

// The chunks of a job of `items` on `slots` threads.
size_t chunk_count(size_t items, size_t slots) {
  return std::min({items, slots * kChunksPerThread, size_t{kChunkMask}});
}

}  // namespace

ThreadPool::ThreadPool(size_t threads)
    : slots_(std::max<size_t>(threads, 1)), done_(std::max<size_t>(threads, 1)) {
  for (size_t i = 1; i < threads; ++i) {
    workers_.emplace_back([this, i] { worker_loop(i); });
    std::string name = "compute-" + std::to_string(i);
    pthread_setname_np(workers_.back().native_handle(), name.c_str());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard call(call_mutex_);
    stopping_.store(true, std::memory_order_relaxed);
    // A worker that sees the new generation sees stopping_.
    wake_.store(++generation_, std::memory_order_seq_cst);
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::run_chunks(uint32_t generation, size_t self) {
  const size_t slots = slots_.size();
  for (size_t k = 0; k < slots; ++k) {
    std::atomic<uint64_t>& slot = slots_[(self + k) % slots].word;
    uint32_t ran = 0;
    uint64_t word = slot.load(std::memory_order_acquire);
    for (;;) {
      // A later job: ours is finished (a thread with uncounted chunks cannot see one).
      if (generation_of(word) != generation) return;
      uint32_t chunk = chunk_of(word);
      if (chunk >= end_of(word)) break;
      // Acquire on success: the job fields stored before the publishing release are visible.
      if (!slot.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                      std::memory_order_acquire))
        continue;
      size_t begin, end;
      split_range(items_.load(std::memory_order_relaxed), chunk,
                  chunks_.load(std::memory_order_relaxed), &begin, &end);
      (*body_.load(std::memory_order_relaxed))(begin, end);
      ++ran;
      word = slot.load(std::memory_order_acquire);
    }
    // Release: the chunks' writes happen before the caller's acquire of the final count.
    if (ran != 0) {
      std::atomic<uint64_t>& done = done_[self].word;
      uint64_t count = done.load(std::memory_order_relaxed);
      count = generation_of(count) == generation ? count + ran : uint64_t(generation) << 32 | ran;
      done.store(count, std::memory_order_release);
    }
  }
}

ByteRange ThreadPool::first_run_bytes(const StreamHint& hint, size_t slot, size_t slots,
                                      size_t limit) {
  if (hint.base == nullptr || hint.items == 0 || slots == 0 || slot >= slots) return {};
  size_t chunks = chunk_count(hint.items, slots);
  size_t first_chunk, end_chunk;
  split_range(chunks, slot, slots, &first_chunk, &end_chunk);
  if (first_chunk == end_chunk) return {};
  size_t begin, end;
  split_range(hint.items, first_chunk, chunks, &begin, &end);
  size_t from = std::min(begin * hint.item_bytes, hint.size);
  size_t to = std::min({end * hint.item_bytes, from + limit, hint.size});
  return {from, to};
}

ByteRange ThreadPool::next_run_bytes(size_t self) const {
  // A late reader may mix two jobs' fields; the range still lies inside the size it read,
  // and prefetches never fault.
  StreamHint hint{hint_base_.load(std::memory_order_relaxed),
                  hint_size_.load(std::memory_order_relaxed),
                  hint_item_bytes_.load(std::memory_order_relaxed),
                  hint_items_.load(std::memory_order_relaxed)};
  ByteRange range = first_run_bytes(hint, self, slots_.size(), kWarmBytes);
  auto base = reinterpret_cast<uintptr_t>(hint.base);
  return {base + range.from, base + range.to};
}

void ThreadPool::warm(ByteRange* addresses, size_t limit) {
  size_t to = std::min(addresses->to, addresses->from + limit);
#if defined(__x86_64__) || defined(__i386__)
  for (size_t at = addresses->from; at < to; at += kLineBytes)
    _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T1);
#endif
  addresses->from = to;
}

void ThreadPool::parallel_for(size_t items, const RangeBody& body, const StreamHint& next) {
  if (items == 0) return;
  if (size() == 1 || items == 1) {
    body(0, items);
    return;
  }
  std::lock_guard call(call_mutex_);
  const size_t slots = slots_.size();
  auto chunks = uint32_t(chunk_count(items, slots));
  body_.store(&body, std::memory_order_relaxed);
  hint_base_.store(next.base, std::memory_order_relaxed);
  hint_size_.store(next.size, std::memory_order_relaxed);
  hint_item_bytes_.store(next.item_bytes, std::memory_order_relaxed);
  hint_items_.store(next.items, std::memory_order_relaxed);
  items_.store(items, std::memory_order_relaxed);
  chunks_.store(chunks, std::memory_order_relaxed);
  uint32_t generation = ++generation_;
  // Each thread's own run of chunks; the others take what is left of it once theirs is done.
  // Release: a thread that claims a chunk of this generation sees the fields above.
  for (size_t s = 0; s < slots; ++s) {
    size_t begin, end;
    split_range(chunks, s, slots, &begin, &end);
    slots_[s].word.store(slot_word(generation, uint32_t(begin), uint32_t(end)),
                         std::memory_order_release);
  }
  // Sequentially consistent with the sleepers' count: either the caller sees a sleeper and
  // wakes it, or the sleeper sees the new wake_ value and does not sleep.
  wake_.store(generation, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) wake_.notify_all();
  run_chunks(generation, 0);
  // The caller warms its next run only while others still work: once the job is done it
  // starts the next one at once (a prefetch waits for a free fill buffer, so a run of them
  // takes a while when memory is busy).
  ByteRange next_run = next_run_bytes(0);
  // Acquire: every chunk's writes are visible once the count is complete.
  // A worker may be descheduled inside its chunk; after a while give the core up to it.
  for (int spins = 0; finished(generation) != chunks; ++spins) {
    if (next_run.from < next_run.to)
      warm(&next_run, kWarmStepBytes);
    else if (spins < kSpinRounds)
      spin_step(spins);
    else
      std::this_thread::yield();
  }
}

uint32_t ThreadPool::finished(uint32_t generation) const {
  uint32_t total = 0;
  for (const Done& done : done_) {
    uint64_t count = done.word.load(std::memory_order_acquire);
    if (generation_of(count) == generation) total += uint32_t(count & 0xffffffffu);
  }
  return total;
}

void ThreadPool::worker_loop(size_t self) {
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
    run_chunks(now, self);
    ByteRange next_run = next_run_bytes(self);
    warm(&next_run, kWarmBytes);
  }
}

}  // namespace platform::compute
