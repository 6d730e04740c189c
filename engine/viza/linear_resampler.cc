/*
 * Wraps the C resampling routine with an output buffer sized for each block. The position, the
 * carried sample and its flag live in the object between calls, so one instance serves one stream,
 * fed in order.
 */
#include "engine/viza/linear_resampler.h"

#include <cmath>

#include "engine/viza/pexa.h"

namespace viza {
namespace {
constexpr double kUnityTolerance = 0.000001;
constexpr int64_t kOutputSlack = 4;  // room for rounding of the position
}  // namespace

LinearResampler16k::LinearResampler16k(double inputRate) : step_(inputRate / kOutputRate) {}

std::vector<float> LinearResampler16k::process(const float* samples, size_t count) {
  if (count == 0) return {};
  if (std::fabs(step_ - 1.0) < kUnityTolerance) return std::vector<float>(samples, samples + count);
  // The negated comparison also catches NaN. This must come before the division and the integer
  // cast below.
  if (!(step_ > 0.0) || !std::isfinite(step_)) return {};
  const double inputs = static_cast<double>(count) + (hasCarry_ != 0 ? 1.0 : 0.0);
  // At 48 kHz the step is 3, so 4096 samples plus a carried one give floor(4097 / 3) + 4 = 1369
  // places.
  const int64_t capacity = static_cast<int64_t>(std::floor(inputs / step_)) + kOutputSlack;
  std::vector<float> out(static_cast<size_t>(capacity));
  int64_t produced =
      zelo_pexa_resample_linear_16k_f32(samples, static_cast<int64_t>(count), out.data(), capacity,
                                        &pos_, 1, &carry_, 1, step_, &hasCarry_, 1, /*clamp=*/0);
  if (produced <= 0) return {};
  out.resize(static_cast<size_t>(produced));
  return out;
}

}  // namespace viza
