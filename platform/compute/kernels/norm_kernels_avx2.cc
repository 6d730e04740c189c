// Row normalisations with AVX2, FMA and F16C: eight lanes of float32 statistics, fp16 loads
// and stores eight at a time. Same contract as the plain twins in norm_kernels.cc; sums run
// in float32, so results differ from them by float32 rounding only. Widths are multiples of 8.
#include <immintrin.h>

#include <cmath>

#include "platform/compute/kernels/fast_variants.h"
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

// Computes the two normalisations eight floats at a time, each row in separate passes for its
// statistics and its output. Halves are decoded afresh in every pass, so no row buffer is needed.
// Sums build up in eight float lanes and are folded together in double, where the division,
// epsilon and root are also done. The attribute enables these instructions per function, so each
// function using the intrinsics has to carry it.
#define LC_TARGET __attribute__((target("avx2,fma,f16c")))

constexpr size_t kLanes = 8;
constexpr double kLayerNormEpsilon = 1e-5;  // as the plain twin
constexpr double kRmsNormEpsilon = 1e-6;
// Given with each conversion, so the thread's current rounding mode has no effect on the stored
// halves.
constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

LC_TARGET inline __m256 load8(const uint8_t* base, size_t element) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 2 * element)));
}
LC_TARGET inline void store8(uint8_t* base, size_t element, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(base + 2 * element), _mm256_cvtps_ph(v, kRound));
}
LC_TARGET inline double sum8(__m256 v) {
  // The aligned store below faults on an address that is not a multiple of 32.
  alignas(32) float lanes[kLanes];
  _mm256_store_ps(lanes, v);
  double s = 0.0;
  for (float lane : lanes) s += lane;
  return s;
}

}  // namespace

LC_TARGET void layer_norm_avx2(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* in = plan.b[layer_norm_binding::kIn].data;
  const uint8_t* weight = plan.b[layer_norm_binding::kWeight].data;
  const uint8_t* bias = plan.b[layer_norm_binding::kBias].data;
  uint8_t* out = plan.b[layer_norm_binding::kOut].data;
  size_t w = plan.width;
  for (size_t r = begin; r < end; ++r) {
    size_t row = r * w;
    __m256 acc = _mm256_setzero_ps();
    // There is no tail loop: 1024 is 128 steps and 896 is 112. Any other remainder would make the
    // last step read and write into the next row.
    for (size_t j = 0; j < w; j += kLanes) acc = _mm256_add_ps(acc, load8(in, row + j));
    __m256 mean = _mm256_set1_ps(float(sum8(acc) / double(w)));
    __m256 squares = _mm256_setzero_ps();
    for (size_t j = 0; j < w; j += kLanes) {
      __m256 d = _mm256_sub_ps(load8(in, row + j), mean);
      squares = _mm256_fmadd_ps(d, d, squares);
    }
    __m256 inverse =
        _mm256_set1_ps(float(1.0 / std::sqrt(sum8(squares) / double(w) + kLayerNormEpsilon)));
    // Each block of eight is loaded before it is stored and the statistics are already final, so
    // out may be the same memory as in.
    for (size_t j = 0; j < w; j += kLanes) {
      __m256 normed = _mm256_mul_ps(_mm256_sub_ps(load8(in, row + j), mean), inverse);
      store8(out, row + j, _mm256_fmadd_ps(normed, load8(weight, j), load8(bias, j)));
    }
  }
}

LC_TARGET void rms_norm_avx2(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* in = plan.b[rms_norm_binding::kIn].data;
  const uint8_t* weight = plan.b[rms_norm_binding::kWeight].data;
  uint8_t* out = plan.b[rms_norm_binding::kOut].data;
  size_t w = plan.width;
  for (size_t r = begin; r < end; ++r) {
    size_t row = r * w;
    __m256 squares = _mm256_setzero_ps();
    for (size_t j = 0; j < w; j += kLanes) {
      __m256 x = load8(in, row + j);
      // Float32 has ample range here: the largest finite half, 65504, squared and summed over 2048
      // elements is about 8.8e12.
      squares = _mm256_fmadd_ps(x, x, squares);
    }
    __m256 inverse =
        _mm256_set1_ps(float(1.0 / std::sqrt(sum8(squares) / double(w) + kRmsNormEpsilon)));
    for (size_t j = 0; j < w; j += kLanes)
      store8(out, row + j,
             _mm256_mul_ps(_mm256_mul_ps(load8(in, row + j), inverse), load8(weight, j)));
  }
}

#undef LC_TARGET

}  // namespace platform::compute::kernels
