// The fast kernels with AVX-512: sixteen float lanes, register blocks of six weight
// rows by 32 input rows; with VNNI, the one-row product in 16-bit integers.
// GCC 12's AVX-512 headers fill unused lanes from self-initialised "undefined" vectors, which
// -Wmaybe-uninitialized reports at every inlined use; the lanes are masked off.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/compute/kernels/fast_variants.h"
#include "platform/compute/kernels/kernel_support.h"
#include "platform/compute/kernels/quantized_rows.h"

namespace platform::compute::kernels {
namespace {

#define LC_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c")))

using vf = __m512;
constexpr size_t kLanes = 16;
constexpr size_t kPanelCols = 6;

LC_TARGET inline vf vzero() {
  return _mm512_setzero_ps();
}
LC_TARGET inline vf vload(const float* p) {
  return _mm512_loadu_ps(p);
}
LC_TARGET inline void vstore(float* p, vf v) {
  _mm512_storeu_ps(p, v);
}
LC_TARGET inline vf vbcast(float x) {
  return _mm512_set1_ps(x);
}
LC_TARGET inline vf vfma(vf a, vf b, vf c) {
  return _mm512_fmadd_ps(a, b, c);
}
LC_TARGET inline vf vhalves(const uint8_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
LC_TARGET inline float vsum(vf v) {
  return _mm512_reduce_add_ps(v);
}

LC_TARGET inline __m512i widen16(const uint8_t* p) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The high bit pairs of 16 values from a 6-bit block's word, in bits 4 and 5 of each lane:
// lane e rotates right by 2e - 4 (mod 32), which brings bits 2e and 2e + 1 there.
LC_TARGET inline __m512i high_pairs(const uint8_t* word) {
  const __m512i rotations =
      _mm512_setr_epi32(28, 30, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26);
  uint32_t bits;
  std::memcpy(&bits, word, 4);
  return _mm512_and_si512(_mm512_rorv_epi32(_mm512_set1_epi32(int(bits)), rotations),
                          _mm512_set1_epi32(0x30));
}

// 32 packed values as two vectors: 4 and 6 bits the even values, then the odd ones; 8 bits
// in order.
LC_TARGET inline void unpack32(const uint8_t* block, uint32_t bits, vf out[2]) {
  if (bits == 8) {
    out[0] = _mm512_cvtepi32_ps(widen16(block));
    out[1] = _mm512_cvtepi32_ps(widen16(block + 16));
    return;
  }
  __m512i w = widen16(block);
  __m512i even = _mm512_and_si512(w, _mm512_set1_epi32(0x0f));
  __m512i odd = _mm512_srli_epi32(w, 4);
  if (bits == 6) {
    even = _mm512_or_si512(even, high_pairs(block + 16));
    odd = _mm512_or_si512(odd, high_pairs(block + 20));
  }
  out[0] = _mm512_cvtepi32_ps(even);
  out[1] = _mm512_cvtepi32_ps(odd);
}

// 4-bit values through a 16-entry table of the group's dequantised values: the permute reads
// only the low 4 bits of each lane, so the even values need no mask and no conversion.
constexpr bool kNibbleTable = true;
LC_TARGET inline vf nibble_table(vf scale, vf bias) {
  const __m512 codes = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm512_fmadd_ps(codes, scale, bias);
}
LC_TARGET inline void lookup32(const uint8_t* block, vf table, vf out[2]) {
  __m512i w = widen16(block);
  out[0] = _mm512_permutexvar_ps(w, table);
  out[1] = _mm512_permutexvar_ps(_mm512_srli_epi32(w, 4), table);
}

#include "platform/compute/kernels/product_fast.inc"
#include "platform/compute/kernels/product_int16.inc"

// After the products: the convolution uses their register block.
#include "platform/compute/kernels/conv_fast.inc"

#undef LC_TARGET

}  // namespace

void product_avx512(KernelPlan& plan, size_t begin, size_t end) {
  // The integer input serves when the row is all finite; otherwise the floats are used.
  if (plan.quantised_input.wanted) quantise_input_once(plan);
  if (plan.int16_input)
    int16_product(plan, begin, end);
  else
    product_fast(plan, begin, end);
}

void widen_rows_avx512(KernelPlan& plan, size_t begin, size_t end) {
  widen_rows_fast(plan, begin, end);
}

void conv2d_avx512(KernelPlan& plan, size_t begin, size_t end) {
  conv2d_fast(plan, begin, end);
}

}  // namespace platform::compute::kernels
