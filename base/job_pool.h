// A fixed set of worker threads taking jobs from a bounded queue. submit() blocks while the
// queue is full (back-pressure) and refuses jobs after shutdown(). The destructor finishes the
// queued jobs, then joins. Thread-safe. A job that submits to its own full pool waits for room
// like any other caller (with one worker that never comes): give such pools room to spare.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {

class JobPool {
 public:
  // threads >= 1; capacity >= 1 queued jobs. The name is given to the threads (shown by tools).
  JobPool(std::string name, size_t threads, size_t capacity);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // False after shutdown(). A job that throws is caught and logged; the worker goes on.
  bool submit(std::function<void()> job);
  // Refuses new jobs; queued ones still run. Idempotent.
  void shutdown();
  // Blocks until the queue is empty and no job runs. Called from one of this pool's own jobs,
  // it waits for every other job (its caller's job does not count).
  void wait_idle();

 private:
  void worker_loop();

  std::string name_;
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable has_job_;
  std::condition_variable has_room_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  size_t running_ = 0;                       // guarded by mutex_
  size_t waiting_inside_ = 0;  // jobs of this pool blocked in wait_idle; guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  std::vector<std::thread> threads_;
};

// A single-thread serial queue: jobs run one at a time in submission order.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name) : pool_(std::move(name), 1, 1u << 16) {}
  bool submit(std::function<void()> job) { return pool_.submit(std::move(job)); }
  void wait_idle() { pool_.wait_idle(); }
  void shutdown() { pool_.shutdown(); }

 private:
  JobPool pool_;
};

}  // namespace base
