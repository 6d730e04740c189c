#include "engine/viza/emitter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/json_write.h"

namespace viza {
namespace {

constexpr int kStdout = 1;
constexpr int kStderr = 2;
constexpr int kFirstPrivateFd = 3;  // keep the copy clear of 0, 1 and 2
constexpr int kWaitForeverMs = -1;

void ignoreBrokenPipeSignal() {
  signal(SIGPIPE, SIG_IGN);
}

// Keys whose values the event format declares integers (alone or as array elements).
bool isIntegerKey(std::string_view key) {
  return key == "start_ms" || key == "end_ms" || key == "pause_ms" || key == "got" ||
         key == "total" || key == "ms" || key == "target_pids";
}

// A float where the format wants an integer is written without its fraction (truncated);
// "start_ms":1200.0 would break readers that take only integers.
void integerFieldsAsIntegers(nlohmann::json& value, bool integerContext) {
  if (value.is_number_float() && integerContext) {
    const double number = std::trunc(value.get<double>());
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (number >= -kTwoTo63 && number < kTwoTo63) value = static_cast<int64_t>(number);
    return;
  }
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) integerFieldsAsIntegers(member, isIntegerKey(key));
  } else if (value.is_array()) {
    for (nlohmann::json& element : value) integerFieldsAsIntegers(element, integerContext);
  }
}

bool hasFloatInIntegerField(const nlohmann::json& value, bool integerContext) {
  if (value.is_number_float()) return integerContext;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (hasFloatInIntegerField(member, isIntegerKey(key))) return true;
    }
  } else if (value.is_array()) {
    for (const nlohmann::json& element : value) {
      if (hasFloatInIntegerField(element, integerContext)) return true;
    }
  }
  return false;
}

}  // namespace

Emitter::Emitter() : outFd_(kStdout) {
  ignoreBrokenPipeSignal();
  const int copy = fcntl(kStdout, F_DUPFD_CLOEXEC, kFirstPrivateFd);
  if (copy >= 0) {
    outFd_ = copy;
    // Without the copy, pointing 1 at 2 would send the events to standard error.
    if (dup2(kStderr, kStdout) < 0) {
      // No standard error: stray printing must still never reach the event pipe.
      const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (devNull >= 0) {
        dup2(devNull, kStdout);
        close(devNull);
      }
    }
  }
}

Emitter::Emitter(int outFd) : outFd_(outFd) {
  ignoreBrokenPipeSignal();
}

void Emitter::emit(const nlohmann::json& event) {
  std::lock_guard<std::mutex> guard(lock_);
  if (isBroken()) return;
  if (!event.is_object()) return;
  std::string line;
  if (hasFloatInIntegerField(event, false)) {
    nlohmann::json normalized = event;
    integerFieldsAsIntegers(normalized, false);
    if (!base::write_json(normalized, &line)) return;
  } else if (!base::write_json(event, &line)) {
    return;
  }
  line.push_back('\n');
  if (!writeAll(line)) isBroken_.store(true, std::memory_order_release);
}

void Emitter::emitMessage(const char* type, std::string_view message) {
  emit(nlohmann::json{{"type", type}, {"msg", std::string(message)}});
}

bool Emitter::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(outFd_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor that is full: wait until it takes bytes again.
      pollfd waiter{outFd_, POLLOUT, 0};
      if (poll(&waiter, 1, kWaitForeverMs) < 0 && errno != EINTR) return false;
      if ((waiter.revents & (POLLERR | POLLNVAL)) != 0) return false;
      continue;
    }
    return false;  // a real error (EPIPE, EBADF, ...), or a write that made no progress
  }
  return true;
}

bool Emitter::readerGone() {
  pollfd probe{outFd_, 0, 0};
  if (poll(&probe, 1, 0) <= 0) return false;
  if ((probe.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return false;
  isBroken_.store(true, std::memory_order_release);
  return true;
}

}  // namespace viza
