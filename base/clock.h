// Injectable time. Everything with an interval or a time-out takes a Clock&, so tests can
// drive time with a ManualClock. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  virtual ~Clock() = default;
  // Monotonic time.
  virtual TimePoint now() const = 0;
  // Wall-clock time (for file names and displayed times).
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Blocks for `d` of this clock's time.
  virtual void sleep_for(Duration d) = 0;

  int64_t now_ms() const;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_for(Duration d) override;
  // A process-wide instance.
  static SystemClock& instance();
};

// Time moves only when a test calls advance(); sleep_for() blocks until enough has been
// advanced (from any thread).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(
      std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{});
  TimePoint now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_for(Duration d) override;
  void advance(Duration d);
  // Number of threads blocked in sleep_for (lets a test wait until a worker is asleep).
  int sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  Duration elapsed_{0};  // guarded by mutex_
  int sleepers_ = 0;     // guarded by mutex_
  std::chrono::system_clock::time_point wall_start_;
};

}  // namespace base
