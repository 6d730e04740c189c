/*
 * Turns packed 4-, 6- or 8-bit codes back into floats, one value at a time. dequantize_row walks
 * the groups of a row and has unpack fetch each code by its index in the row. It checks nothing
 * itself and relies on a layout that quantized_shape_ok accepts.
 */
#include "platform/compute/kernels/quantized_rows.h"

#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

constexpr uint32_t kSixBitBlockValues = 32;
constexpr uint32_t kSixBitBlockBytes = 24;
constexpr uint32_t kSixBitEvenHighBytes = 16;  // bytes 16-19: high bit pairs of even values
constexpr uint32_t kSixBitOddHighBytes = 20;   // bytes 20-23: those of odd values

uint32_t unpack(const uint8_t* packed, uint32_t bits, uint32_t index) {
  switch (bits) {
    case 4: {
      uint8_t byte = packed[index / 2];  // 8 values per little-endian word = 2 per byte
      return (index % 2 == 0) ? (byte & 0x0fu) : (byte >> 4);
    }
    case 6: {
      const uint8_t* block = packed + (index / kSixBitBlockValues) * kSixBitBlockBytes;
      uint32_t v = index % kSixBitBlockValues;
      uint8_t low_byte = block[v / 2];
      uint32_t low = (v % 2 == 0) ? (low_byte & 0x0fu) : (low_byte >> 4);
      uint32_t k = v / 8, t = (v % 8) / 2;
      // Index 37 is v = 5 of block 1: its low bits are the upper nibble of byte 2, then k = 0 and
      // t = 2 pick bits 4 and 5 of byte 20.
      uint32_t high_byte = block[(v % 2 == 0 ? kSixBitEvenHighBytes : kSixBitOddHighBytes) + k];
      uint32_t high = (high_byte >> (2 * t)) & 0x3u;
      return low | (high << 4);
    }
    default:
      return packed[index];
  }
}

}  // namespace

bool quantized_shape_ok(uint32_t bits, uint32_t group_size, uint64_t columns) {
  if (bits != 4 && bits != 6 && bits != 8) return false;
  // A zero group size is ruled out before the modulo divides by it.
  if (group_size == 0 || columns == 0 || columns % group_size != 0) return false;
  if (bits == 4 && columns % 8 != 0) return false;
  // Whole blocks per group also make the row whole blocks, so its packed size is exact: 32 values
  // take 24 bytes.
  if (bits == 6 && group_size % kSixBitBlockValues != 0) return false;
  return true;
}

void dequantize_row(const uint8_t* packed, const uint8_t* scales, const uint8_t* biases,
                    uint32_t bits, uint32_t group_size, uint32_t columns, float* out) {
  for (uint32_t g = 0; g < columns / group_size; ++g) {
    float scale = load_half(scales, g), bias = load_half(biases, g);
    for (uint32_t i = g * group_size; i < (g + 1) * group_size; ++i)
      out[i] = scale * float(unpack(packed, bits, i)) + bias;
  }
}

}  // namespace platform::compute::kernels
