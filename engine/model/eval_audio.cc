// Level preparation of the samples before the mel front end: quiet blocks are raised, the whole
// is brought to a common peak, and the result is clipped and padded to half a second.
#include <algorithm>
#include <cmath>

#include "engine/model/qwen_on_device_asr.h"

namespace engine {
namespace {

constexpr size_t kLevelBlock = 16000;    // 1 s blocks
constexpr size_t kMinLevelBlock = 2400;  // shorter tail blocks are left alone
constexpr double kMinBlockRms = 0.0025;  // below: silence, not raised
constexpr float kMinBlockPeak = 0.005f;  // exclusive
constexpr float kTargetPeak = 0.48f;     // exclusive upper bound and target
constexpr float kMaxBlockGain = 10.0f;
constexpr float kMinWholePeak = 0.001f;  // exclusive
constexpr float kMaxWholeGain = 12.0f;

float peakOf(const float* x, size_t n) {
  float peak = 0.0f;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
  return peak;
}

double rmsOf(const float* x, size_t n) {
  double squares = 0.0;
  for (size_t i = 0; i < n; ++i) squares += double(x[i]) * x[i];
  double mean = n == 0 ? 0.0 : squares / double(n);
  return std::sqrt(std::max(mean, 0.0));
}

void scale(float* x, size_t n, float gain) {
  for (size_t i = 0; i < n; ++i) x[i] *= gain;
}

}  // namespace

std::vector<float> QwenOnDeviceASR::prepareEvalAudio(std::span<const float> samples) {
  if (samples.empty()) return std::vector<float>(kPreparedMinSamples, 0.0f);
  // Non-finite samples (a broken source) read as silence rather than poisoning every level.
  std::vector<float> out(samples.begin(), samples.end());
  for (float& x : out) {
    if (!std::isfinite(x)) x = 0.0f;
  }

  for (size_t start = 0; start < out.size(); start += kLevelBlock) {
    size_t n = std::min(kLevelBlock, out.size() - start);
    if (n < kMinLevelBlock) continue;
    float peak = peakOf(&out[start], n);
    double rms = rmsOf(&out[start], n);
    if (rms >= kMinBlockRms && peak > kMinBlockPeak && peak < kTargetPeak)
      scale(&out[start], n, std::min(kTargetPeak / peak, kMaxBlockGain));
  }

  float peak = peakOf(out.data(), out.size());
  if (peak > kMinWholePeak && peak < kTargetPeak) {
    scale(out.data(), out.size(), std::min(kTargetPeak / peak, kMaxWholeGain));
  } else if (peak > 1.0f) {
    scale(out.data(), out.size(), 1.0f / peak);
  }

  for (float& x : out) x = std::clamp(x, -1.0f, 1.0f);
  if (out.size() < size_t(kPreparedMinSamples)) out.resize(kPreparedMinSamples, 0.0f);
  return out;
}

}  // namespace engine
