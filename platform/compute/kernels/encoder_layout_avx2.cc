// The encoder's flattening into time-step rows, in cache order, and its position add with
// AVX2 and F16C. Same contracts as the plain twins in conv_kernels.cc, and the same bits: the
// flattening only moves values, and the sum of two fp16 values is formed in float32 and
// rounded once to nearest even by the hardware, as the plain twin rounds it.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "platform/compute/kernels/decoder_fast.h"
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

#define LC_TARGET __attribute__((target("avx2,fma,f16c")))

constexpr size_t kLanes = 8;
constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
constexpr size_t kTileColumns = 8;  // flattened values moved per output row per step

LC_TARGET inline __m256 load8(const uint8_t* base, size_t element) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 2 * element)));
}

// Output rows [t0, t1) of one chunk. The chunk's input is [480 x 16][13]: eight of its rows
// (208 contiguous bytes) are read at a time and their columns t0..t1 written as eight
// consecutive values of each output row, so the input is read once, in order, per range.
void flatten_chunk_rows(const uint8_t* src, uint8_t* dst_rows, size_t t0, size_t t1) {
  uint16_t tile[kConvRowsPerChunk][kTileColumns];
  for (size_t first = 0; first < kConvFlatWidth; first += kTileColumns) {
    const uint8_t* block = src + first * kConvRowsPerChunk * kHalfBytes;
    for (size_t j = 0; j < kTileColumns; ++j)
      for (size_t t = t0; t < t1; ++t)
        std::memcpy(&tile[t][j], block + (j * kConvRowsPerChunk + t) * kHalfBytes, kHalfBytes);
    for (size_t t = t0; t < t1; ++t)
      std::memcpy(dst_rows + (t * kConvFlatWidth + first) * kHalfBytes, tile[t], sizeof(tile[t]));
  }
}

}  // namespace

void flatten_avx2(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* in = plan.b[flatten_binding::kIn].data;
  uint8_t* out = plan.b[flatten_binding::kOut].data;
  constexpr size_t kChunkElements = size_t(kConvRowsPerChunk) * kConvFlatWidth;
  static_assert(kConvFlatWidth % kTileColumns == 0);
  size_t row = begin;
  while (row < end) {
    const size_t chunk = row / kConvRowsPerChunk;
    const size_t t0 = row % kConvRowsPerChunk;
    const size_t t1 = std::min<size_t>(kConvRowsPerChunk, t0 + (end - row));
    flatten_chunk_rows(in + chunk * kChunkElements * kHalfBytes,
                       out + chunk * kChunkElements * kHalfBytes, t0, t1);
    row += t1 - t0;
  }
}

LC_TARGET void add_pos_avx2(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* conv = plan.b[add_pos_binding::kConvRows].data;
  const uint8_t* pos = plan.b[add_pos_binding::kPositions].data;
  const uint8_t* lengths = plan.b[add_pos_binding::kLengths].data;
  const uint8_t* offsets = plan.b[add_pos_binding::kOffsets].data;
  uint8_t* out = plan.b[add_pos_binding::kOut].data;
  const size_t w = plan.width;
  for (size_t c = begin; c < end; ++c) {
    auto length = static_cast<uint32_t>(load_i32(lengths, c));
    auto offset = static_cast<uint32_t>(load_i32(offsets, c));
    for (uint32_t t = 0; t < length; ++t) {
      const size_t src = (c * kConvRowsPerChunk + t) * w, dst = (size_t(offset) + t) * w;
      size_t j = 0;
      for (; j + kLanes <= w; j += kLanes) {
        __m256 sum = _mm256_add_ps(load8(conv, src + j), load8(pos, t * w + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * (dst + j)),
                         _mm256_cvtps_ph(sum, kRound));
      }
      for (; j < w; ++j)
        store_half(out, dst + j, load_half(conv, src + j) + load_half(pos, t * w + j));
    }
  }
}

#undef LC_TARGET

}  // namespace platform::compute::kernels
