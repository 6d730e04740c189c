// Deterministic test signals for the signal-processing tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace audio_dsp_test {

inline constexpr int kRate = 16000;

inline std::vector<float> whiteNoise(size_t n, float amplitude, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> x(n);
  for (float& v : x) v = dist(gen);
  return x;
}

// Noise smoothed by a moving average of `width` samples: a broad autocorrelation, like voiced
// speech, so that neighbouring lags still correlate.
inline std::vector<float> smoothNoise(size_t n, float amplitude, uint32_t seed, size_t width = 24) {
  const std::vector<float> raw = whiteNoise(n + width, amplitude, seed);
  std::vector<float> x(n);
  double sum = 0.0;
  for (size_t i = 0; i < width; ++i) sum += raw[i];
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(sum / static_cast<double>(width)) * 3.0f;
    sum += raw[i + width] - raw[i];
  }
  return x;
}

inline std::vector<float> sine(size_t n, double hz, float amplitude, int rate = kRate) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = amplitude * static_cast<float>(
                           std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return x;
}

inline void silence(std::vector<float>& x, size_t from, size_t to) {
  for (size_t i = from; i < to && i < x.size(); ++i) x[i] = 0.0f;
}

}  // namespace audio_dsp_test
