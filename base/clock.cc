/*
 * Reads time from the machine's clocks or from a counter moved by hand. ManualClock derives both
 * monotonic and wall time from elapsed_, and advance() wakes its sleepers to compare it again.
 */
#include "base/clock.h"

#include <thread>

namespace base {

int64_t Clock::now_ms() const {
  // Truncates: 1,999,999 ns gives 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

Clock::TimePoint SystemClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

std::chrono::system_clock::time_point SystemClock::wall_now() const {
  return std::chrono::system_clock::now();
}

void SystemClock::sleep_for(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start)
    : wall_start_(wall_start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return TimePoint(elapsed_);
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

void ManualClock::sleep_for(Duration d) {
  if (d <= Duration::zero()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixed before waiting, so small advances add up: from 10 ns, a sleep of 5 ends once elapsed_
  // reaches 15.
  const Duration wake_at = elapsed_ + d;
  ++sleepers_;
  moved_.wait(lock, [&] { return elapsed_ >= wake_at; });
  --sleepers_;
}

void ManualClock::advance(Duration d) {
  if (d <= Duration::zero()) return;  // monotonic: time never goes back
  {
    std::lock_guard<std::mutex> lock(mutex_);
    elapsed_ += d;
  }
  // Wakes all, since each sleeper has its own wake_at.
  moved_.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleepers_;
}

}  // namespace base
