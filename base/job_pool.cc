#include "base/job_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/log.h"

namespace base {
namespace {

// Linux limits a thread name to 15 bytes plus the terminator.
constexpr size_t kMaxThreadName = 15;

// The pool whose job the current thread is running, if any.
thread_local const JobPool* current_pool = nullptr;

}  // namespace

JobPool::JobPool(std::string name, size_t threads, size_t capacity)
    : name_(std::move(name)), capacity_(std::max<size_t>(capacity, 1)) {
  const size_t count = std::max<size_t>(threads, 1);
  threads_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error& e) {
      // Fewer workers still make progress; with none, submit() runs jobs itself.
      log_line("job pool " + name_ + ": ", std::string("cannot start a worker: ") + e.what());
      break;
    }
  }
}

JobPool::~JobPool() {
  shutdown();
  for (std::thread& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the pool is being destroyed by one of its own jobs
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

bool JobPool::submit(std::function<void()> job) {
  if (threads_.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
    }
    if (job) job();
    return true;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    has_room_.wait(lock, [&] { return stopping_ || queue_.size() < capacity_; });
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  has_job_.notify_one();
  return true;
}

void JobPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  has_job_.notify_all();
  has_room_.notify_all();
}

void JobPool::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool inside = current_pool == this;
  if (inside) {
    ++waiting_inside_;
    idle_.notify_all();  // other jobs waiting here may now count as idle
  }
  idle_.wait(lock, [&] { return queue_.empty() && running_ == waiting_inside_; });
  if (inside) --waiting_inside_;
}

void JobPool::worker_loop() {
  const std::string thread_name = name_.substr(0, kMaxThreadName);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  current_pool = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      has_job_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    has_room_.notify_one();
    try {
      if (job) job();
    } catch (const std::exception& e) {
      log_line("job pool " + name_ + ": ", std::string("a job failed: ") + e.what());
    } catch (...) {
      log_line("job pool " + name_ + ": ", "a job failed with an unknown exception");
    }
    job = nullptr;  // whatever the job captured is released outside the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace base
