/*
 * Exercises a ManualClock, whose time moves only through advance(), and the shared SystemClock.
 * The sleeping tests run sleep_for on other threads, wait until sleepers() shows them registered,
 * and only then advance, because a sleep counts from the moment it starts. Real time serves the
 * manual-clock tests only as a bounded wait or a short pause for threads to catch up.
 */
#include "base/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::milliseconds;

// Waits (real time, bounded) until `done` holds; false if it never does.
template <typename Predicate>
bool eventually(Predicate done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  const auto wall_start = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  ManualClock clock(wall_start);
  EXPECT_EQ(clock.now().time_since_epoch(), Clock::Duration::zero());
  EXPECT_EQ(clock.wall_now(), wall_start);
  clock.advance(milliseconds(1500));
  clock.advance(milliseconds(-400));  // ignored: time never runs back
  EXPECT_EQ(clock.now_ms(), 1500);
  EXPECT_EQ(clock.wall_now(), wall_start + milliseconds(1500));
}

TEST(ManualClock, NonPositiveSleepReturnsAtOnce) {
  ManualClock clock;
  clock.sleep_for(Clock::Duration::zero());
  clock.sleep_for(milliseconds(-5));
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ManualClock, SleeperWakesOnlyOnceAdvanceCoversItsSleep) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(milliseconds(100));
    woke = true;
  });
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(milliseconds(99));
  // Gives a thread that woke too early the real time it needs to set the flag; without the pause
  // the next check could run before it.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(milliseconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ManualClock, SleepersWakeInTheOrderTheirTimeComes) {
  ManualClock clock;
  const std::vector<int> sleeps_ms = {30, 10, 20};
  std::atomic<int> woken{0};
  // Atomics can be neither copied nor moved, so the vector gets its full size here and never
  // grows. Each thread writes only its own slot.
  std::vector<std::atomic<int>> wake_order(sleeps_ms.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sleeps_ms.size(); ++i) {
    threads.emplace_back([&, i] {
      clock.sleep_for(milliseconds(sleeps_ms[i]));
      wake_order[i] = ++woken;
    });
  }
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 3; }));
  for (int step = 1; step <= 3; ++step) {
    clock.advance(milliseconds(10));
    // Each step ends one more sleep: index 1 at 10 ms, index 2 at 20 ms, index 0 at 30 ms. Waiting
    // for the count before advancing again keeps two woken threads from racing for the next
    // number.
    ASSERT_TRUE(eventually([&] { return woken.load() == step; })) << "step " << step;
    EXPECT_EQ(clock.sleepers(), 3 - step);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wake_order[1], 1);
  EXPECT_EQ(wake_order[2], 2);
  EXPECT_EQ(wake_order[0], 3);
}

TEST(ManualClock, SleepCountsFromWhenItStarted) {
  ManualClock clock;
  clock.advance(milliseconds(500));
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(milliseconds(50));
    woke = true;
  });
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // The sleep began at 500 ms and is due at 550, so 549 must leave the thread asleep. Counted from
  // zero, it would already have been over.
  clock.advance(milliseconds(49));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(woke);
  clock.advance(milliseconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(SystemClock, IsMonotonicAndSleepsAtLeastAsLongAsAsked) {
  SystemClock& clock = SystemClock::instance();
  EXPECT_EQ(&clock, &SystemClock::instance());
  const auto before = clock.now();
  clock.sleep_for(milliseconds(10));
  const auto after = clock.now();
  EXPECT_GE(after - before, milliseconds(10));
  const auto wall_gap = clock.wall_now() - std::chrono::system_clock::now();
  // The two wall readings are taken moments apart, so only their closeness is checked.
  EXPECT_LT(std::chrono::abs(wall_gap), std::chrono::seconds(1));
  EXPECT_GE(clock.now_ms(), after.time_since_epoch().count() / 1'000'000);
}

}  // namespace
}  // namespace base
