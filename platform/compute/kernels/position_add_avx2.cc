// The encoder's position add with AVX2 and F16C. Same contract as the plain twin in
// conv_kernels.cc, and the same bits: the sum of two fp16 values is formed in float32 and
// rounded once to nearest even by the hardware, as the plain twin rounds it.
//
// The flattening before it has no fast twin: it only moves values, and its plain copy costs
// about two cycles a value. Gathers (slow on this processor) and tiled copies were both
// measured slower, because the pool's ranges of a few rows each re-read the whole chunk.
#include <immintrin.h>

#include <cstring>

#include "platform/compute/kernels/decoder_fast.h"
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

#define LC_TARGET __attribute__((target("avx2,fma,f16c")))

constexpr size_t kLanes = 8;
constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

LC_TARGET inline __m256 load8(const uint8_t* base, size_t element) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 2 * element)));
}

}  // namespace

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
