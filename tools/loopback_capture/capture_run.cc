/*
 * Connects to the sound server, lets a CaptureFollower fill a StreamMixer, and writes the mix to a
 * descriptor. The clock, not the arrival of audio, decides how many samples are due at each tick,
 * so the output keeps its rate when nothing plays.
 */
#include "tools/loopback_capture/capture_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace loopback {
namespace {
constexpr const char* kDomain = "loopback_capture";
constexpr int kServerGone = -2;
constexpr int kWriteFailed = -3;
constexpr int64_t kNanosPerSecond = 1000000000;
}  // namespace

// One write may take only part of the data, so this loops until none is left. False with `error`
// at 0 means EPIPE.
bool writeAll(int fd, const char* data, size_t size, int* error) {
  *error = 0;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EPIPE) *error = errno;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

base::Result<void> runCapture(const CaptureTargets& targets, int outFd, base::Clock& clock,
                              const std::atomic<bool>& stop) {
  auto connection = platform::audio::PulseConnection::connect("loopback_capture");
  if (!connection) return std::unexpected(connection.error());
  StreamMixer mixer;
  // Declared after the connection and the mixer, so it is destroyed first, while the references it
  // holds are still valid.
  CaptureFollower follower(**connection, mixer, targets);
  if (auto started = follower.start(); !started) return started;

  const auto begin = clock.now();
  uint64_t written = 0;
  std::vector<float> chunk;
  while (!stop.load()) {
    clock.sleep_for(kOutputTick);
    if (!(*connection)->connected()) {
      return base::fail(kDomain, kServerGone, "the sound server went away");
    }
    const int64_t elapsed = (clock.now() - begin).count();
    // Whole seconds and the remainder are scaled apart so the product cannot overflow on long
    // runs. At 1.02 s this is 16000 + 320 = 16320 samples.
    const uint64_t due =
        static_cast<uint64_t>(elapsed / kNanosPerSecond) * CaptureFollower::kOutputRate +
        static_cast<uint64_t>(elapsed % kNanosPerSecond) * CaptureFollower::kOutputRate /
            kNanosPerSecond;
    if (due <= written) continue;
    size_t count = static_cast<size_t>(due - written);
    // After a 3 s stall 48000 samples are due: `written` moves up by 32000 and 16000 are sent.
    if (count > StreamMixer::kMaxBacklogSamples) {
      // A stalled reader does not get a burst: skip ahead, keeping one second.
      written = due - StreamMixer::kMaxBacklogSamples;
      count = StreamMixer::kMaxBacklogSamples;
    }
    chunk.resize(count);
    mixer.mix(chunk.data(), count);
    int error = 0;
    if (!writeAll(outFd, reinterpret_cast<const char*>(chunk.data()), count * sizeof(float),
                  &error)) {
      if (error == 0) return base::ok();  // the reader closed the output
      return base::fail(kDomain, kWriteFailed,
                        std::string("cannot write the audio: ") + std::strerror(error));
    }
    written += count;
  }
  return base::ok();
}

}  // namespace loopback
