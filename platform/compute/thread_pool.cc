#include "platform/compute/thread_pool.h"

#include <pthread.h>

#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform::compute {
namespace {

// Pause-loop rounds before a thread sleeps: a few hundred microseconds, longer than the gap
// between two kernels of one command buffer, short enough not to burn a core when idle.
constexpr int kSpinRounds = 1 << 14;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until `value` differs from `old`, then sleeps on it; returns the new value.
template <typename T>
T await_change(const std::atomic<T>& value, T old) {
  for (int i = 0; i < kSpinRounds; ++i) {
    T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
    cpu_relax();
  }
  for (;;) {
    value.wait(old, std::memory_order_acquire);
    T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
  }
}

}  // namespace

ThreadPool::ThreadPool(size_t threads) {
  for (size_t i = 1; i < threads; ++i) {
    workers_.emplace_back([this, i] { worker_loop(i); });
    std::string name = "compute-" + std::to_string(i);
    pthread_setname_np(workers_.back().native_handle(), name.c_str());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard call(call_mutex_);
    stopping_ = true;
    // Release: the workers' acquire load of the new generation sees stopping_.
    generation_.fetch_add(1, std::memory_order_release);
  }
  generation_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::parallel_for(size_t items, const RangeBody& body) {
  if (items == 0) return;
  size_t parts = std::min(items, size());
  if (parts == 1) {
    body(0, items);
    return;
  }
  std::lock_guard call(call_mutex_);
  body_ = &body;
  items_ = items;
  parts_ = parts;
  pending_.store(uint32_t(workers_.size()), std::memory_order_relaxed);
  // Release: a worker that sees the new generation also sees the job fields and pending_.
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  size_t begin, end;
  split_range(items, 0, parts, &begin, &end);
  body(begin, end);
  // Acquire (inside await_change): every worker's writes are visible once pending_ is 0.
  for (uint32_t left = pending_.load(std::memory_order_acquire); left != 0;)
    left = await_change(pending_, left);
  body_ = nullptr;
}

void ThreadPool::worker_loop(size_t index) {
  uint32_t seen = 0;
  for (;;) {
    seen = await_change(generation_, seen);
    if (stopping_) return;
    if (index < parts_) {
      size_t begin, end;
      split_range(items_, index, parts_, &begin, &end);
      (*body_)(begin, end);
    }
    // Release: the range's writes happen before the caller's acquire of the final count.
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
  }
}

}  // namespace platform::compute
