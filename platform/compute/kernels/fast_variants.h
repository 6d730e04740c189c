// The fast variants of the kernels, chosen by vector tier (see kernel_table.h), and the
// layouts their first passes (or, for the integer product, its main pass) prepare for them.
// Internal to the compute layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/compute/kernels/kernel_table.h"

namespace platform::compute::kernels {

// The fast variants unpack 32 values at a time; groups must hold whole blocks.
inline constexpr uint32_t kBlockValues = 32;
// Up to this many rows the weights are unpacked and used straight away (memory bound);
// more rows go through dequantised panels and a register-blocked product (compute bound).
inline constexpr uint32_t kDirectMaxRows = 4;
// Rows of the input taken together by the blocked product; the first pass stores each group
// of kRowBlock rows transposed, [k][kRowBlock], zero-padded past the last row.
inline constexpr uint32_t kRowBlock = 32;
// Input columns per item of the first pass of the blocked product.
inline constexpr uint32_t kTransposeSlice = 256;

// Position of value `v` of a 32-value block in the order the fast unpacking yields for 4 and
// 6 bits: the 16 even values, then the 16 odd ones (both layouts keep value pairs in one
// byte). 8 bits keep the natural order.
constexpr uint32_t unpacked_position(uint32_t bits, uint32_t v) {
  if (bits == 8) return v;
  uint32_t in_block = v % kBlockValues;
  uint32_t position = in_block % 2 == 0 ? in_block / 2 : kBlockValues / 2 + in_block / 2;
  return v - in_block + position;
}

// The integer variant of the one-row product (AVX-512 with VNNI, 4, 6 and 8 bits, groups of a
// power of two): the main pass first quantises the input to 16-bit integers, one scale per
// group (its largest magnitude maps to 32767), so that the weights' integer values meet it in
// 16-bit dot products and each group is scaled once. The rounding this adds is below half an
// fp16 step of the group's largest value. An input that is not all finite keeps the float path.
// Its layout in plan.scratch (written by quantize_input_int16): the per-group input scales, the
// input's group sums, then the integer input in planes: per chunk of int16_chunk_values(bits)
// values, plane p holds the values whose position within the chunk is p modulo the planes' count (4
// for 4 and 6 bits, 2 for 8). The products read a row's combined group scales a vector at a time
// from wherever a chunk's groups start, so that buffer carries kInt16ScalePadding more.
inline constexpr uint32_t kInt16ScalePadding = 16;
constexpr uint32_t int16_chunk_values(uint32_t bits) {
  return bits == 8 ? 64 : 128;
}
constexpr bool int16_product_applies(const ProductRecord& r, SimdTier tier) {
  bool power_of_two = r.group_size >= kBlockValues && (r.group_size & (r.group_size - 1)) == 0;
  return tier >= SimdTier::kAvx512Vnni && r.m == 1 && (r.bits == 4 || r.bits == 6 || r.bits == 8) &&
         power_of_two;
}
struct Int16InputLayout {
  size_t scales, sums, planes;  // offsets in floats
  size_t chunks;
  size_t floats;  // the whole buffer
};
constexpr Int16InputLayout int16_input_layout(const ProductRecord& r) {
  size_t groups = r.k / r.group_size, chunk = int16_chunk_values(r.bits);
  size_t chunks = (r.k + chunk - 1) / chunk;
  size_t scales = 0, sums = scales + groups, planes = sums + groups;
  return {scales, sums, planes, chunks, planes + chunks * chunk / 2};
}

void product_generic(KernelPlan& plan, size_t begin, size_t end);
// AVX2 + FMA + F16C, and AVX-512 (F, BW, DQ, VL): unpacking fused into the products.
void product_avx2(KernelPlan& plan, size_t begin, size_t end);
void product_avx512(KernelPlan& plan, size_t begin, size_t end);
// Their first pass with up to kDirectMaxRows rows: input rows widened in unpacking order.
void widen_rows_avx2(KernelPlan& plan, size_t begin, size_t end);
void widen_rows_avx512(KernelPlan& plan, size_t begin, size_t end);

// The convolution as a product: for a tile of kRowBlock output pixels of one chunk the input
// taps are gathered into [in_ch x 9][kRowBlock] and multiplied by the widened weights
// [out_ch][in_ch x 9], which the first pass writes into plan.scratch. Items are
// (chunk, pixel tile).
void conv2d_avx2(KernelPlan& plan, size_t begin, size_t end);
void conv2d_avx512(KernelPlan& plan, size_t begin, size_t end);

// Layer and RMS norms with AVX2, FMA and F16C (the AVX-512 tier uses them too).
void layer_norm_avx2(KernelPlan& plan, size_t begin, size_t end);
void rms_norm_avx2(KernelPlan& plan, size_t begin, size_t end);

// Encoder and decoder attention with AVX2, FMA and F16C (the AVX-512 tier uses them too).
void encoder_sdpa_avx2(KernelPlan& plan, size_t begin, size_t end);
// Their items are (row, key/value head): the query heads of one key/value head share its
// reads. A single row over more than kSdpaSplitPositions positions is split: the first pass
// (items (key/value head, block of positions)) leaves per block and query head its score
// maximum, its sum of exponentials and its unnormalised value sum in plan.scratch, laid out
// as kSdpaSplitFloats floats per block; the main pass merges the blocks.
constexpr uint32_t kSdpaSplitPositions = 64;
constexpr size_t kSdpaSplitFloats =
    (kDecoderQueryHeads / kDecoderKvHeads) * (kDecoderHeadWidth + 2);
void decoder_sdpa_avx2(KernelPlan& plan, size_t begin, size_t end);
void decoder_sdpa_kv8_avx2(KernelPlan& plan, size_t begin, size_t end);
void decoder_sdpa_blocks_avx2(KernelPlan& plan, size_t begin, size_t end);
void decoder_sdpa_kv8_blocks_avx2(KernelPlan& plan, size_t begin, size_t end);
// With AVX-512 a split row's blocks have plan.block_positions positions, one block per pool
// thread (a second round of blocks would leave most threads waiting for a few), from
// kMinSdpaBlockPositions up to kMaxSdpaBlockPositions; an item is a block over every
// key/value head: it reads each position's keys, then its values, of all heads in one run,
// which the hardware streams. Slots and merge are the AVX2 twins'.
constexpr uint32_t kMaxSdpaBlockPositions = 64;
constexpr uint32_t kMinSdpaBlockPositions = 16;
constexpr uint32_t sdpa_block_positions(uint64_t positions, size_t threads) {
  const uint64_t blocks = std::max<size_t>(threads, 1);
  uint64_t even = (positions + blocks - 1) / blocks;
  return uint32_t(std::clamp<uint64_t>(even, kMinSdpaBlockPositions, kMaxSdpaBlockPositions));
}
void decoder_sdpa_row_blocks_avx512(KernelPlan& plan, size_t begin, size_t end);
void decoder_sdpa_kv8_row_blocks_avx512(KernelPlan& plan, size_t begin, size_t end);

}  // namespace platform::compute::kernels
