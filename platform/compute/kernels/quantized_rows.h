// Unpacking of quantised rows (4, 6 or 8 bits per value; value = scale * q + bias per group).
// Internal to the compute layer; shared by the products and the embedding lookup.
#pragma once

#include <cstdint>

namespace platform::compute::kernels {

// Bytes of one packed row of `columns` values.
constexpr uint64_t packed_row_bytes(uint32_t bits, uint64_t columns) {
  return columns * bits / 8;
}

// Whether a quantised layout can hold rows of `columns` values in groups of `group_size`.
bool quantized_shape_ok(uint32_t bits, uint32_t group_size, uint64_t columns);

// Dequantises one row: `packed` holds the row's packed values, `scales` and `biases` its
// fp16 group values. Writes `columns` floats.
void dequantize_row(const uint8_t* packed, const uint8_t* scales, const uint8_t* biases,
                    uint32_t bits, uint32_t group_size, uint32_t columns, float* out);

}  // namespace platform::compute::kernels
