// The last 60 seconds of processed audio as 16-bit samples, addressed on the ring clock:
// absolute sample n lies at n / 16 ms. Appends never allocate.
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace viza {

class AudioRingBuffer60s {
 public:
  static constexpr uint64_t capacitySamples = 960000;  // 60 s at 16 kHz
  static constexpr uint64_t kSamplesPerMs = 16;

  AudioRingBuffer60s();

  // totalWritten / 16.
  uint64_t currentMs() const;
  // Stores the samples as 16-bit values (clipped to [-1, 1]; NaN stored as 0) and returns the
  // ring-clock span they cover: (startMs, endMs). An empty list returns (t, t).
  std::pair<uint64_t, uint64_t> append(const float* samples, size_t count);
  std::pair<uint64_t, uint64_t> append(const std::vector<float>& samples) {
    return append(samples.data(), samples.size());
  }
  // The kept samples of [startMs, endMs), cut at the oldest kept and the newest written sample;
  // empty when nothing is written or startMs >= endMs.
  std::vector<float> extractRange(uint64_t startMs, uint64_t endMs) const;
  uint64_t totalWritten() const;

 private:
  mutable std::mutex lock_;
  std::vector<int16_t> buffer_;  // guarded by lock_; capacitySamples long
  uint64_t writeCursor_ = 0;     // guarded by lock_
  uint64_t totalWritten_ = 0;    // guarded by lock_
};

}  // namespace viza
