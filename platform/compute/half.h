// IEEE 754 binary16 ("fp16") storage. The scalar conversions are exact in both directions where
// the value fits, round to nearest even on narrowing, keep infinities, and keep NaN a NaN
// (quiet, sign and top payload bits kept). Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::compute {

using half_bits = uint16_t;  // the raw 16 bits of one fp16 value

float half_to_float(half_bits h);
half_bits float_to_half(float f);

// Converts whole arrays; `out` must be at least as long as `in`.
void halves_to_floats(std::span<const half_bits> in, std::span<float> out);
void floats_to_halves(std::span<const float> in, std::span<half_bits> out);

}  // namespace platform::compute
