// Reads a child's standard output on a thread while the test goes on, so a streaming child
// (a capture tool, parec) never blocks on a full pipe.
// Thread-safe: bytes() from any thread. join() (or the destructor) before the child is dropped.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class OutputCollector {
 public:
  explicit OutputCollector(int fd);
  ~OutputCollector();
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  // Everything read so far.
  std::string bytes() const;
  size_t size() const;
  // Waits until the output has ended.
  void join();

 private:
  int fd_;
  mutable std::mutex lock_;
  std::string bytes_;  // guarded by lock_
  std::thread reader_;
};

}  // namespace test_support
