// The fast kernels with AVX2, FMA and F16C: eight float lanes, register blocks of three
// weight rows by 32 input rows.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/compute/kernels/fast_variants.h"
#include "platform/compute/kernels/kernel_support.h"
#include "platform/compute/kernels/quantized_rows.h"

namespace platform::compute::kernels {
namespace {

#define LC_TARGET __attribute__((target("avx2,fma,f16c")))

using vf = __m256;
constexpr size_t kLanes = 8;
constexpr size_t kPanelCols = 3;

LC_TARGET inline vf vzero() {
  return _mm256_setzero_ps();
}
LC_TARGET inline vf vload(const float* p) {
  return _mm256_loadu_ps(p);
}
LC_TARGET inline void vstore(float* p, vf v) {
  _mm256_storeu_ps(p, v);
}
LC_TARGET inline vf vbcast(float x) {
  return _mm256_set1_ps(x);
}
LC_TARGET inline vf vfma(vf a, vf b, vf c) {
  return _mm256_fmadd_ps(a, b, c);
}
LC_TARGET inline vf vhalves(const uint8_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
LC_TARGET inline float vsum(vf v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

LC_TARGET inline __m256i widen8(const uint8_t* p) {
  uint64_t bytes;
  std::memcpy(&bytes, p, 8);
  return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(int64_t(bytes)));
}

// The high bit pairs of 8 values from a 6-bit block's word, shifted into bits 4 and 5.
LC_TARGET inline __m256i high_pairs(uint32_t word, __m256i shifts) {
  __m256i pairs = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(word)), shifts),
                                   _mm256_set1_epi32(0x3));
  return _mm256_slli_epi32(pairs, 4);
}

// 32 packed values as four vectors: 4 and 6 bits even values 0-14, 16-30, then odd values;
// 8 bits in order.
LC_TARGET inline void unpack32(const uint8_t* block, uint32_t bits, vf out[4]) {
  if (bits == 8) {
    for (size_t v = 0; v < 4; ++v) out[v] = _mm256_cvtepi32_ps(widen8(block + v * 8));
    return;
  }
  const __m256i nibble = _mm256_set1_epi32(0x0f);
  __m256i w0 = widen8(block), w1 = widen8(block + 8);
  __m256i e0 = _mm256_and_si256(w0, nibble), e1 = _mm256_and_si256(w1, nibble);
  __m256i o0 = _mm256_srli_epi32(w0, 4), o1 = _mm256_srli_epi32(w1, 4);
  if (bits == 6) {
    uint32_t even_high, odd_high;
    std::memcpy(&even_high, block + 16, 4);
    std::memcpy(&odd_high, block + 20, 4);
    const __m256i low = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    const __m256i high = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
    e0 = _mm256_or_si256(e0, high_pairs(even_high, low));
    e1 = _mm256_or_si256(e1, high_pairs(even_high, high));
    o0 = _mm256_or_si256(o0, high_pairs(odd_high, low));
    o1 = _mm256_or_si256(o1, high_pairs(odd_high, high));
  }
  out[0] = _mm256_cvtepi32_ps(e0);
  out[1] = _mm256_cvtepi32_ps(e1);
  out[2] = _mm256_cvtepi32_ps(o0);
  out[3] = _mm256_cvtepi32_ps(o1);
}

// Eight-lane permutes index only 8 entries: no table of 4-bit values on this tier.
constexpr bool kNibbleTable = false;
LC_TARGET inline vf nibble_table(vf scale, vf) {
  return scale;
}
LC_TARGET inline void lookup32(const uint8_t*, vf, vf*) {}

#include "platform/compute/kernels/product_fast.inc"

// After the products: the convolution uses their register block.
#include "platform/compute/kernels/conv_fast.inc"

#undef LC_TARGET

}  // namespace

void product_avx2(KernelPlan& plan, size_t begin, size_t end) {
  product_fast(plan, begin, end);
}

void widen_rows_avx2(KernelPlan& plan, size_t begin, size_t end) {
  widen_rows_fast(plan, begin, end);
}

void conv2d_avx2(KernelPlan& plan, size_t begin, size_t end) {
  conv2d_fast(plan, begin, end);
}

}  // namespace platform::compute::kernels
