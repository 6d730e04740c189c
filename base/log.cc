#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace base {
namespace {

constexpr int kStderrFd = 2;

// Serialises writers so that a line cut short by the kernel is finished before the next starts.
std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void log_line(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix);
  line.append(message);
  line.push_back('\n');

  std::lock_guard<std::mutex> lock(log_mutex());
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(kStderrFd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    written += static_cast<size_t>(n);
  }
}

}  // namespace base
