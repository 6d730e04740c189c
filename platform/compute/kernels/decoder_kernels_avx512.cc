// SwiGLU and the greedy choice with AVX-512: sixteen values per instruction, masks for the
// running maxima. Same contracts and arithmetic as the AVX2 twins in decoder_kernels_avx2.cc
// (float32 exponential, extra candidates' dot products in double).
// GCC 12's AVX-512 headers fill unused lanes from self-initialised "undefined" vectors, which
// -Wmaybe-uninitialized reports at every inlined use; the lanes are masked off.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>

#include "platform/compute/kernels/argmax_rows.h"
#include "platform/compute/kernels/decoder_fast.h"
#include "platform/compute/kernels/exp16_avx512.h"
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

#define LC_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c")))

constexpr size_t kLanes = 16;
constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

LC_TARGET inline __m512 load16(const uint8_t* base, size_t element) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 2 * element)));
}
LC_TARGET inline void store16(uint8_t* base, size_t element, __m512 v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + 2 * element), _mm512_cvtps_ph(v, kRound));
}

LC_TARGET inline __m512 silu16(__m512 x) {
  __m512 negated = _mm512_xor_ps(x, _mm512_set1_ps(-0.0f));
  return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), exp16(negated)));
}

// As first_max_logit of the AVX2 file, sixteen lanes.
LC_TARGET uint32_t first_max_logit(const uint8_t* logits, size_t first, uint32_t count,
                                   float* best_score) {
  __m512 best = _mm512_set1_ps(-INFINITY);
  __m512i best_index = _mm512_set1_epi32(int(kNoLogit));
  __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i step = _mm512_set1_epi32(int(kLanes));
  const __m512i none = _mm512_set1_epi32(int(kNoLogit));
  size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    __m512 v = load16(logits, first + i);
    __mmask16 take =
        _mm512_cmp_ps_mask(v, best, _CMP_GT_OQ) |
        (_mm512_cmpeq_epi32_mask(best_index, none) & _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q));
    best = _mm512_mask_mov_ps(best, take, v);
    best_index = _mm512_mask_mov_epi32(best_index, take, index);
    index = _mm512_add_epi32(index, step);
  }
  alignas(64) float lane_score[kLanes];
  alignas(64) uint32_t lane_index[kLanes];
  _mm512_store_ps(lane_score, best);
  _mm512_store_si512(lane_index, best_index);
  return finish_first_max(lane_score, lane_index, kLanes, logits, first, i, count, best_score);
}

LC_TARGET double dot_in_double(const uint8_t* a, size_t a_first, const uint8_t* b, size_t b_first,
                               size_t dim) {
  __m512d acc0 = _mm512_setzero_pd(), acc1 = _mm512_setzero_pd();
  size_t d = 0;
  for (; d + kLanes <= dim; d += kLanes) {
    __m512 x = load16(a, a_first + d), y = load16(b, b_first + d);
    acc0 = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(x)),
                           _mm512_cvtps_pd(_mm512_castps512_ps256(y)), acc0);
    acc1 = _mm512_fmadd_pd(
        _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1))),
        _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(y), 1))), acc1);
  }
  double dot = _mm512_reduce_add_pd(_mm512_add_pd(acc0, acc1));
  for (; d < dim; ++d) dot += double(load_half(a, a_first + d)) * load_half(b, b_first + d);
  return dot;
}

}  // namespace

LC_TARGET void swiglu_avx512(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* gate_up = plan.b[swiglu_binding::kGateUp].data;
  uint8_t* out = plan.b[swiglu_binding::kOut].data;
  const size_t ffn = size_t(plan.ffn_over_4) * 4;
  for (size_t r = begin; r < end; ++r) {
    const size_t gate = r * 2 * ffn, up = gate + ffn, dst = r * ffn;
    size_t i = 0;
    for (; i + kLanes <= ffn; i += kLanes)
      store16(out, dst + i,
              _mm512_mul_ps(silu16(load16(gate_up, gate + i)), load16(gate_up, up + i)));
    for (; i < ffn; ++i)
      store_half(out, dst + i, silu(load_half(gate_up, gate + i)) * load_half(gate_up, up + i));
  }
}

LC_TARGET void argmax_avx512(KernelPlan& plan, size_t begin, size_t end) {
  // Repeats are penalised by id; the plain twin's scan of the recent window serves that case.
  if (plan.argmax.repetition_penalty != 1.0f) return argmax_generic(plan, begin, end);
  choose_tokens(plan, begin, end, first_max_logit, dot_in_double);
}

#undef LC_TARGET

}  // namespace platform::compute::kernels
