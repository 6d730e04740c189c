// Streaming linear resampling to 16 kHz with the state carried by the caller.
#include <algorithm>
#include <cmath>

#include "engine/viza/pexa.h"
#include "engine/viza/pexa_internal.h"

namespace {

constexpr double kUnitStepTolerance = 0.000001;

float limited(float v, bool clamp) {
  return clamp ? std::clamp(v, -1.0f, 1.0f) : v;
}

// Reads the virtual input sequence: the carried sample (when there is one) followed by the block.
struct Sequence {
  const float* block;
  int64_t blockCount;
  float carry;
  bool withCarry;

  int64_t size() const { return blockCount + (withCarry ? 1 : 0); }
  float at(int64_t i) const {
    if (i >= size()) return 0.0f;  // past the end reads as silence
    if (withCarry) return i == 0 ? carry : pexa::finiteOr0(block[i - 1]);
    return pexa::finiteOr0(block[i]);
  }
};

}  // namespace

int64_t zelo_pexa_resample_linear_16k_f32(const float* input, int64_t input_count, float* output,
                                          int64_t output_capacity, double* position,
                                          int64_t position_count, float* carry, int64_t carry_count,
                                          double step, int32_t* has_carry, int64_t has_carry_count,
                                          int32_t clamp) {
  const int64_t n = pexa::countOrZero(input, input_count);
  if (n == 0) return 0;
  if (pexa::countOrZero(position, position_count) < 1 ||
      pexa::countOrZero(carry, carry_count) < 1 ||
      pexa::countOrZero(has_carry, has_carry_count) < 1) {
    return -1;
  }
  // A step that is not positive would never advance (or never stop).
  if (!std::isfinite(step) || step <= 0.0) return -1;
  const int64_t capacity = pexa::countOrZero(output, output_capacity);
  const bool doClamp = clamp != 0;

  if (std::fabs(step - 1.0) < kUnitStepTolerance) {
    const int64_t count = std::min(n, capacity);
    for (int64_t i = 0; i < count; ++i) output[i] = limited(pexa::finiteOr0(input[i]), doClamp);
    return count;
  }

  // A position that is negative or NaN would index before the sequence: start from 0.
  double p = *position;
  if (!(p >= 0.0)) p = 0.0;
  const bool withCarry = *has_carry != 0;
  const Sequence v{input, n, pexa::finiteOr0(*carry), withCarry};
  int64_t written = 0;
  if (withCarry || n != 1) {
    const double end = static_cast<double>(v.size());
    while (p + 1.0 < end && written < capacity) {
      const double base = std::floor(p);
      const auto i = static_cast<int64_t>(base);
      const float a = v.at(i);
      const float b = v.at(i + 1);
      output[written++] = limited(a + (b - a) * static_cast<float>(p - base), doClamp);
      p += step;
    }
    p -= static_cast<double>(withCarry ? n : n - 1);
  }
  *position = p;
  *carry = pexa::finiteOr0(input[n - 1]);
  *has_carry = 1;
  return written;
}
