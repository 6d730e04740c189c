/*
 * Drives JobPool and SerialQueue through submitting, blocking, shutdown, failing jobs and idle
 * waits. Most ordering tests use a Gate: a job parks on it, the test waits until the job has
 * arrived, and the pool is then in a known state with a busy worker and a queue that can be filled
 * exactly. Objects that jobs refer to are declared before the pool, so they outlive the workers
 * that the pool's destructor joins.
 */
#include "base/job_pool.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::milliseconds;

// A gate jobs wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    // The flag is tested under the lock, so a job that arrives after open() passes straight
    // through.
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once `count` jobs stand at the gate (bounded real-time wait).
  bool await_waiting(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  // Counts arrivals and never goes down, so await_waiting() also holds for jobs that have already
  // passed.
  int waiting_ = 0;
};

TEST(JobPool, RunsEveryJobOnItsThreads) {
  constexpr int kJobs = 2000;
  std::atomic<int> done{0};
  JobPool pool("counting", 4, 16);
  // The queue holds 16 jobs, so this loop relies on submit() waiting for room instead of refusing.
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));
  pool.wait_idle();
  EXPECT_EQ(done, kJobs);
}

TEST(JobPool, SubmitBlocksWhileTheQueueIsFull) {
  Gate gate;
  JobPool pool("pressure", 1, 1);
  ASSERT_TRUE(pool.submit([&] { gate.wait(); }));  // occupies the only worker
  // A job standing at the gate has left the queue, so the next submit takes the single slot and
  // the third finds none.
  ASSERT_TRUE(gate.await_waiting(1));
  ASSERT_TRUE(pool.submit([] {}));  // fills the queue
  std::atomic<bool> third_accepted{false};
  std::thread submitter([&] { third_accepted = pool.submit([] {}); });
  // Time for a submit that wrongly returned to set the flag.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(third_accepted) << "submit returned while the queue was full";
  gate.open();
  submitter.join();
  EXPECT_TRUE(third_accepted);
  pool.wait_idle();
}

TEST(JobPool, ShutdownRefusesNewJobsAndReleasesBlockedSubmitters) {
  Gate gate;
  JobPool pool("refusing", 1, 1);
  ASSERT_TRUE(pool.submit([&] { gate.wait(); }));
  ASSERT_TRUE(gate.await_waiting(1));
  ASSERT_TRUE(pool.submit([] {}));
  // A deferred launch would not run the submit until get(), and wait_for would report deferred
  // instead of ready.
  auto blocked = std::async(std::launch::async, [&] { return pool.submit([] {}); });
  std::this_thread::sleep_for(milliseconds(20));
  pool.shutdown();
  pool.shutdown();  // idempotent
  // The gate is still shut and no slot has come free, so only shutdown() can have released the
  // submitter.
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(pool.submit([] {}));
  // The worker stands at the gate, and the pool's destructor could not join it without this.
  gate.open();
}

TEST(JobPool, QueuedJobsStillRunAfterShutdown) {
  constexpr int kQueued = 8;
  Gate gate;
  std::atomic<int> done{0};
  {
    JobPool pool("draining", 1, kQueued);
    ASSERT_TRUE(pool.submit([&] { gate.wait(); }));
    ASSERT_TRUE(gate.await_waiting(1));
    // The eight jobs fill the queue exactly while the only worker is held, so none has run when
    // shutdown() is called.
    for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));
    pool.shutdown();
    gate.open();
  }  // the destructor finishes the queue before joining
  EXPECT_EQ(done, kQueued);
}

TEST(JobPool, AThrowingJobIsLoggedAndTheWorkerGoesOn) {
  std::atomic<int> after{0};
  testing::internal::CaptureStderr();
  {
    JobPool pool("thrower", 1, 4);
    ASSERT_TRUE(pool.submit([] { throw std::runtime_error("disk on fire"); }));
    // An int is no std::exception and has no what() text, so the log is expected to say "unknown
    // exception".
    ASSERT_TRUE(pool.submit([] { throw 42; }));
    ASSERT_TRUE(pool.submit([&] { ++after; }));
    pool.wait_idle();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(after, 1);
  EXPECT_NE(log.find("thrower"), std::string::npos) << log;
  EXPECT_NE(log.find("disk on fire"), std::string::npos) << log;
  EXPECT_NE(log.find("unknown exception"), std::string::npos) << log;
}

TEST(JobPool, NamesItsThreads) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Linux keeps at most 15 characters of a thread name plus the terminator, so the 26-character
  // name must come back as its first 15.
  const std::vector<Case> cases = {
      {"io", "io"},
      {"exactly15chars_", "exactly15chars_"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const Case& c : cases) {
    std::promise<std::string> seen;
    JobPool pool(c.name, 1, 1);
    ASSERT_TRUE(pool.submit([&] {
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      seen.set_value(buffer);
    }));
    EXPECT_EQ(seen.get_future().get(), c.expected) << c.name;
  }
}

TEST(JobPool, WaitIdleWaitsForRunningJobs) {
  constexpr int kJobs = 6;
  std::atomic<int> finished{0};
  JobPool pool("idle", 3, kJobs);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      // Keeps jobs running after the queue has emptied, so a wait that looked only at the queue
      // would return too early.
      std::this_thread::sleep_for(milliseconds(5));
      ++finished;
    }));
  }
  pool.wait_idle();
  EXPECT_EQ(finished, kJobs);
  pool.wait_idle();  // already idle: returns at once
}

TEST(JobPool, WaitIdleFromInsideAJobWaitsForTheOthersOnly) {
  Gate gate;
  std::atomic<bool> other_done{false};
  std::promise<bool> saw_other_done;
  JobPool pool("inside", 2, 4);
  ASSERT_TRUE(pool.submit([&] {
    gate.wait();
    std::this_thread::sleep_for(milliseconds(10));
    other_done = true;
  }));
  ASSERT_TRUE(gate.await_waiting(1));
  ASSERT_TRUE(pool.submit([&] {
    gate.open();
    // Both workers are busy here. If the wait counted the calling job too, it would wait for
    // itself and never return.
    pool.wait_idle();
    saw_other_done.set_value(other_done.load());
  }));
  auto result = saw_other_done.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "wait_idle from a job deadlocked";
  EXPECT_TRUE(result.get());
  pool.wait_idle();
}

TEST(SerialQueue, RunsJobsOneAtATimeInOrder) {
  constexpr int kJobs = 1000;
  // Has no lock of its own: it relies on the queue never running two jobs at once, and on
  // wait_idle() before the test reads it.
  std::vector<int> order;
  std::atomic<int> concurrent{0};
  std::atomic<int> max_concurrent{0};
  SerialQueue queue("serial");
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(queue.submit([&, i] {
      max_concurrent = std::max(max_concurrent.load(), ++concurrent);
      order.push_back(i);
      --concurrent;
    }));
  }
  queue.wait_idle();
  ASSERT_EQ(order.size(), static_cast<size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(max_concurrent, 1);
  queue.shutdown();
  EXPECT_FALSE(queue.submit([] {}));
}

}  // namespace
}  // namespace base
