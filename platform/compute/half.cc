#include "platform/compute/half.h"

#include <bit>

namespace platform::compute {
namespace {

constexpr uint32_t kFloatSign = 0x80000000u;
constexpr uint32_t kFloatAbs = 0x7fffffffu;
constexpr uint32_t kFloatInf = 0x7f800000u;
constexpr uint32_t kFloatMantissa = 0x007fffffu;
constexpr uint32_t kHalfInf = 0x7c00u;
constexpr uint32_t kHalfQuietBit = 0x0200u;
constexpr uint32_t kHalfMantissa = 0x03ffu;
constexpr int kMantissaShift = 13;                 // float mantissa bits that fp16 drops
constexpr uint32_t kOverflowStart = 0x477ff000u;   // 65520: ties up to infinity
constexpr uint32_t kSmallestNormal = 0x38800000u;  // 2^-14
constexpr uint32_t kBelowHalfTiny = 0x33000000u;   // 2^-25: rounds to zero (tie to even)
constexpr int kExponentRebias = 127 - 15;

// Drops the low `shift` bits of `value`, rounding to nearest with ties to even.
uint32_t shift_round_even(uint32_t value, int shift) {
  uint32_t kept = value >> shift;
  uint32_t rest = value & ((1u << shift) - 1);
  uint32_t halfway = 1u << (shift - 1);
  if (rest > halfway || (rest == halfway && (kept & 1u))) ++kept;
  return kept;
}

}  // namespace

float half_to_float(half_bits h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & kHalfMantissa;
  uint32_t bits;
  if (exponent == 0x1fu) {
    bits = sign | kFloatInf | (mantissa << kMantissaShift);
  } else if (exponent != 0) {
    bits = sign | ((exponent + kExponentRebias) << 23) | (mantissa << kMantissaShift);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise the mantissa.
    int e = -1;
    do {
      ++e;
      mantissa <<= 1;
    } while ((mantissa & 0x400u) == 0);
    bits = sign | (static_cast<uint32_t>(kExponentRebias - e) << 23) |
           ((mantissa & kHalfMantissa) << kMantissaShift);
  }
  return std::bit_cast<float>(bits);
}

half_bits float_to_half(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x & kFloatSign) >> 16;
  uint32_t magnitude = x & kFloatAbs;
  if (magnitude > kFloatInf) {
    // NaN stays NaN: quiet bit set so a payload that lived only in dropped bits survives.
    return static_cast<half_bits>(sign | kHalfInf | kHalfQuietBit |
                                  ((magnitude & kFloatMantissa) >> kMantissaShift));
  }
  if (magnitude >= kOverflowStart) return static_cast<half_bits>(sign | kHalfInf);
  if (magnitude >= kSmallestNormal) {
    uint32_t rebased = magnitude - (static_cast<uint32_t>(kExponentRebias) << 23);
    // A carry out of the mantissa correctly bumps the exponent.
    return static_cast<half_bits>(sign | shift_round_even(rebased, kMantissaShift));
  }
  if (magnitude < kBelowHalfTiny) return static_cast<half_bits>(sign);
  // Subnormal result in units of 2^-24: full mantissa shifted by (126 - exponent).
  uint32_t exponent = magnitude >> 23;
  uint32_t mantissa = (magnitude & kFloatMantissa) | 0x00800000u;
  int shift = static_cast<int>(126 - exponent);
  return static_cast<half_bits>(sign | shift_round_even(mantissa, shift));
}

void halves_to_floats(std::span<const half_bits> in, std::span<float> out) {
  for (size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = half_to_float(in[i]);
}

void floats_to_halves(std::span<const float> in, std::span<half_bits> out) {
  for (size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = float_to_half(in[i]);
}

}  // namespace platform::compute
