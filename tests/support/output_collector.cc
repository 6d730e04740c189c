/*
 * Drains a descriptor on a background thread into a string that callers can copy at any time; the
 * blocking read happens outside the lock, so they do not wait for new output.
 */
#include "tests/support/output_collector.h"

#include <unistd.h>

#include <cerrno>

namespace test_support {

OutputCollector::OutputCollector(int fd) : fd_(fd) {
  reader_ = std::thread([this] {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that all writers have closed their end.
      if (n <= 0) return;
      std::lock_guard<std::mutex> guard(lock_);
      bytes_.append(chunk, static_cast<size_t>(n));
    }
  });
}

OutputCollector::~OutputCollector() {
  join();
}

void OutputCollector::join() {
  if (reader_.joinable()) reader_.join();
}

std::string OutputCollector::bytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}

size_t OutputCollector::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_.size();
}

}  // namespace test_support
