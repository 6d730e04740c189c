// Building blocks shared by the signal routines and AudioDSP: sample guards, sums written as
// plain loops over independent lanes (so the compiler vectorises them without reassociating
// on its own), and the bounds of the valley search.
// Thread-safe: pure inline functions.
#pragma once

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace pexa {

// Coefficient of the speech-band high-pass (about 150 Hz at 16 kHz).
inline constexpr float kSpeechBandPole = 0.944f;
// Independent partial sums per reduction; matches two AVX registers of floats.
inline constexpr int kLanes = 8;

// NaN and infinity (all exponent bits set) read as silence. Written as a bit mask, without a
// branch, so that the loops below vectorise.
inline float finiteOr0(float x) {
  constexpr uint32_t kExponentBits = 0x7f800000u;
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t keep = (bits & kExponentBits) != kExponentBits ? 0xffffffffu : 0u;
  return std::bit_cast<float>(bits & keep);
}

inline int64_t countOrZero(const void* data, int64_t count) {
  return (data == nullptr || count < 0) ? 0 : count;
}

// Sum of squares in 32-bit float over kLanes partial sums.
inline float sumOfSquares(const float* x, int64_t n) {
  float lanes[kLanes] = {};
  const int64_t body = n - n % kLanes;
  for (int64_t i = 0; i < body; i += kLanes) {
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) {
      const float v = finiteOr0(x[i + j]);
      lanes[j] += v * v;
    }
  }
  float total = 0.0f;
  for (int j = 0; j < kLanes; ++j) total += lanes[j];
  for (int64_t i = body; i < n; ++i) {
    const float v = finiteOr0(x[i]);
    total += v * v;
  }
  return total;
}

// Dot product in 32-bit float over kLanes partial sums.
inline float dotProduct(const float* a, const float* b, int64_t n) {
  float lanes[kLanes] = {};
  const int64_t body = n - n % kLanes;
  for (int64_t i = 0; i < body; i += kLanes) {
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) lanes[j] += finiteOr0(a[i + j]) * finiteOr0(b[i + j]);
  }
  float total = 0.0f;
  for (int j = 0; j < kLanes; ++j) total += lanes[j];
  for (int64_t i = body; i < n; ++i) total += finiteOr0(a[i]) * finiteOr0(b[i]);
  return total;
}

// Root mean square in 32-bit float; 0 for no samples.
inline float rootMeanSquare(const float* x, int64_t n) {
  if (n <= 0) return 0.0f;
  return std::sqrt(sumOfSquares(x, n) / static_cast<float>(n));
}

// Products of seconds and rates are truncated toward zero and kept far from the int64 limits,
// so that differences of them cannot overflow.
inline constexpr double kIndexLimit = 4.0e18;
inline int64_t truncatedIndex(double value) {
  if (value >= kIndexLimit) return static_cast<int64_t>(kIndexLimit);
  if (value <= -kIndexLimit) return -static_cast<int64_t>(kIndexLimit);
  return static_cast<int64_t>(value);  // truncates toward zero
}

// Where the valley search looks, in samples.
struct ValleyBounds {
  bool searchable = false;   // false: no split
  int64_t window = 0;        // W
  int64_t first = 0;         // first envelope sample
  int64_t last = 0;          // one past the last envelope sample
  int64_t refineWindow = 0;  // u
  int64_t length() const { return last - first; }
};

inline constexpr double kValleyWindowSec = 0.24;
inline constexpr int64_t kValleyMinWindow = 16;
inline constexpr double kValleyTailGuardSec = 0.28;
inline constexpr double kValleyRefineSec = 0.02;
inline constexpr int64_t kValleyMinRefine = 4;
inline constexpr uint64_t kMaxSampleRate = uint64_t{1} << 40;  // beyond any real audio rate

inline ValleyBounds valleyBounds(int64_t n, uint64_t sampleRate, double minSec, double maxSec) {
  ValleyBounds b;
  if (n <= 0 || sampleRate == 0 || sampleRate > kMaxSampleRate || std::isnan(minSec) ||
      std::isnan(maxSec)) {
    return b;
  }
  const double sr = static_cast<double>(sampleRate);
  b.window = std::max(kValleyMinWindow, truncatedIndex(kValleyWindowSec * sr));
  b.last = std::min(n - truncatedIndex(kValleyTailGuardSec * sr), truncatedIndex(maxSec * sr));
  b.first = std::max(truncatedIndex(minSec * sr), n / 3);
  b.refineWindow = std::max(kValleyMinRefine, truncatedIndex(kValleyRefineSec * sr));
  b.searchable = b.window < b.last - b.first && n >= b.last;
  return b;
}

}  // namespace pexa
