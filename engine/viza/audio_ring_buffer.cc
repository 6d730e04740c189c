/*
 * Keeps recent audio in a fixed ring of 16-bit samples and hands back float ranges by time.
 * totalWritten_ counts every sample ever appended and serves as the clock. Absolute sample n lies
 * at index n modulo the capacity, which holds because writeCursor_ and totalWritten_ advance
 * together under the same lock.
 */
#include "engine/viza/audio_ring_buffer.h"

#include <algorithm>
#include <cmath>

namespace viza {
namespace {
constexpr float kFullScale = 32767.0f;
constexpr float kReadScale = 32768.0f;

int16_t toPcm16(float x) {
  // A NaN carries no level; storing it as full scale would put a click into every replay.
  if (std::isnan(x)) return 0;
  // Clipping uses 32767 on both sides, so -1.0 becomes -32767; reading divides by 32768, so full
  // scale returns as about 0.99997.
  float y = x >= 1.0f ? kFullScale : std::max(x, -1.0f) * kFullScale;
  return static_cast<int16_t>(y);  // truncation toward zero
}
}  // namespace

AudioRingBuffer60s::AudioRingBuffer60s() : buffer_(capacitySamples, 0) {}

uint64_t AudioRingBuffer60s::currentMs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return totalWritten_ / kSamplesPerMs;
}

uint64_t AudioRingBuffer60s::totalWritten() const {
  std::lock_guard<std::mutex> guard(lock_);
  return totalWritten_;
}

std::pair<uint64_t, uint64_t> AudioRingBuffer60s::append(const float* samples, size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t startMs = totalWritten_ / kSamplesPerMs;
  for (size_t i = 0; i < count; ++i) {
    buffer_[writeCursor_] = toPcm16(samples[i]);
    writeCursor_ = writeCursor_ + 1 == capacitySamples ? 0 : writeCursor_ + 1;
  }
  totalWritten_ += count;
  // Both ends round down: 24 samples on an empty ring return (0, 1), and the next span starts at
  // 1.
  return {startMs, totalWritten_ / kSamplesPerMs};
}

std::vector<float> AudioRingBuffer60s::extractRange(uint64_t startMs, uint64_t endMs) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (totalWritten_ == 0 || startMs >= endMs) return {};
  // Saturate: a huge range must not wrap around on the way to sample numbers.
  const uint64_t limit = UINT64_MAX / kSamplesPerMs;
  const uint64_t a = std::min(startMs, limit) * kSamplesPerMs;
  const uint64_t b = std::min(endMs, limit) * kSamplesPerMs;
  const uint64_t oldest = totalWritten_ > capacitySamples ? totalWritten_ - capacitySamples : 0;
  // Clamping gives oldest <= s <= e <= totalWritten_, so e - s can neither underflow nor exceed
  // the capacity. With 960160 samples written, oldest is 160 and a request from 0 ms starts at 10
  // ms.
  const uint64_t s = std::max(oldest, std::min(a, totalWritten_));
  const uint64_t e = std::max(s, std::min(b, totalWritten_));
  std::vector<float> out;
  out.reserve(e - s);
  for (uint64_t n = s; n < e; ++n) {
    out.push_back(static_cast<float>(buffer_[n % capacitySamples]) / kReadScale);
  }
  return out;
}

}  // namespace viza
