// Streaming linear resampler from one input rate to 16 kHz; consecutive calls join without gaps
// or repeats. Thread rule: one thread at a time (the capture thread that owns it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace viza {

class LinearResampler16k {
 public:
  static constexpr double kOutputRate = 16000.0;

  explicit LinearResampler16k(double inputRate);

  // The input at 16 kHz; empty for empty input. A rate already at 16 kHz passes through
  // unchanged. Samples are not clamped.
  std::vector<float> process(const float* samples, size_t count);
  std::vector<float> process(const std::vector<float>& samples) {
    return process(samples.data(), samples.size());
  }

  double step() const { return step_; }

 private:
  double step_;
  double pos_ = 0.0;
  float carry_ = 0.0f;
  int32_t hasCarry_ = 0;
};

}  // namespace viza
