// The quantised product with AVX2, FMA and F16C. Same contract as product_generic; sums run
// in eight float32 lanes, so results may differ from the plain twin by float32 rounding.
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "platform/compute/kernels/kernel_support.h"
#include "platform/compute/kernels/product_variants.h"
#include "platform/compute/kernels/quantized_rows.h"

namespace platform::compute::kernels {
namespace {

constexpr size_t kLanes = 8;

// Enables the instruction sets for single functions, so the rest of the file still builds for the
// baseline CPU; these functions may run only on a processor that has all three.
#define LC_AVX2 __attribute__((target("avx2,fma,f16c")))

LC_AVX2 float half_scalar(const uint8_t* base, size_t element) {
  uint16_t h;
  std::memcpy(&h, base + 2 * element, 2);
  return _cvtsh_ss(h);
}

// Dequantises a 4- or 8-bit row whose group size is a multiple of 8.
LC_AVX2 void dequantize_row_avx2(const uint8_t* packed, const uint8_t* scales,
                                 const uint8_t* biases, uint32_t bits, uint32_t group_size,
                                 uint32_t columns, float* out) {
  const __m256i nibble_shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i nibble_mask = _mm256_set1_epi32(0x0f);
  for (uint32_t g = 0; g < columns / group_size; ++g) {
    __m256 scale = _mm256_set1_ps(half_scalar(scales, g));
    __m256 bias = _mm256_set1_ps(half_scalar(biases, g));
    // A group size that is a multiple of 8 keeps each step of eight inside one group, so one scale
    // and bias fit all lanes and the last store ends at the group's end.
    for (uint32_t i = g * group_size; i < (g + 1) * group_size; i += kLanes) {
      __m256i q;
      if (bits == 4) {
        uint32_t word;
        std::memcpy(&word, packed + i / 2, 4);  // values i..i+7, value t in bits 4t..4t+3
        // Every lane gets the same word and shifts its own nibble down: 0x87654321 gives 1, 2, 3
        // up to 8 in lanes 0 to 7.
        q = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(word)), nibble_shifts),
                             nibble_mask);
      } else {
        uint64_t bytes;
        std::memcpy(&bytes, packed + i, 8);
        q = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(int64_t(bytes)));
      }
      _mm256_storeu_ps(out + i, _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(q), bias));
    }
  }
}

LC_AVX2 float dot_avx2(const float* x, const float* w, size_t k) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + kLanes <= k; i += kLanes)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(w + i), acc);
  alignas(32) float lanes[kLanes];
  _mm256_store_ps(lanes, acc);
  double sum = 0.0;
  for (float lane : lanes) sum += lane;
  // The tail that fills no whole vector: with k = 20 the lanes cover elements 0 to 15 and this
  // loop adds 16 to 19, in double.
  for (; i < k; ++i) sum += double(x[i]) * w[i];
  return float(sum);
}

}  // namespace

LC_AVX2 void product_avx2(KernelPlan& plan, size_t begin, size_t end) {
  const ProductRecord& r = plan.product;
  const uint8_t* weight = plan.b[product_binding::kWeight].data;
  const uint8_t* scales = plan.b[product_binding::kScales].data;
  const uint8_t* biases = plan.b[product_binding::kBiases].data;
  const uint8_t* bias = plan.b[product_binding::kBias].data;
  uint8_t* out = plan.b[product_binding::kOut].data;
  uint64_t row_bytes = packed_row_bytes(r.bits, r.k);
  uint64_t group_bytes = uint64_t(r.k / r.group_size) * kHalfBytes;
  // Six-bit rows keep their high bits apart from the low ones, and other group sizes would
  // straddle a vector, so both take the scalar dequantize_row.
  bool vector_dequant = (r.bits == 4 || r.bits == 8) && r.group_size % kLanes == 0;
  std::vector<float> w(r.k);
  // The range runs over output columns. Weight row j is unpacked once and reused for every input
  // row m, and calls with disjoint ranges write different elements of out.
  for (size_t j = begin; j < end; ++j) {
    const uint8_t* packed = weight + j * row_bytes;
    if (vector_dequant) {
      dequantize_row_avx2(packed, scales + j * group_bytes, biases + j * group_bytes, r.bits,
                          r.group_size, r.k, w.data());
    } else {
      dequantize_row(packed, scales + j * group_bytes, biases + j * group_bytes, r.bits,
                     r.group_size, r.k, w.data());
    }
    float add = r.has_bias != 0 ? half_scalar(bias, j) : 0.0f;
    for (size_t m = 0; m < r.m; ++m) {
      // Row m of the input comes from plan.scratch, which must already hold r.m rows of r.k
      // floats.
      float sum = dot_avx2(&plan.scratch[m * r.k], w.data(), r.k) + add;
      size_t at = m * r.n + j;
      switch (static_cast<ProductMode>(r.mode)) {
        case ProductMode::kStore:
          store_half(out, at, sum);
          break;
        case ProductMode::kGeluAfterBias:
          store_half(out, at, gelu(sum));
          break;
        case ProductMode::kAddToOut:
          // The old value of out is an input here, so a column may run only once per product; a
          // repeat would add the sum twice.
          store_half(out, at, load_half(out, at) + sum);
          break;
      }
    }
  }
}

}  // namespace platform::compute::kernels
