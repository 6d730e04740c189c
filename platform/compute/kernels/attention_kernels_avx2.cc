// Attention with AVX2, FMA and F16C: the query head held in float lanes, eight key or value
// values per instruction from the fp16 or 8-bit cache. Same contract as the plain twins in
// attention_kernels.cc; dot products and value sums run in float32, softmax in double.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/compute/kernels/fast_variants.h"
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

#define LC_TARGET __attribute__((target("avx2,fma,f16c")))

constexpr size_t kLanes = 8;
constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

LC_TARGET inline __m256 load8_half(const uint8_t* base, size_t element) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 2 * element)));
}
LC_TARGET inline __m256 load8_int8(const uint8_t* base, size_t element) {
  int64_t bytes;
  std::memcpy(&bytes, base + element, 8);
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bytes)));
}
LC_TARGET inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
LC_TARGET inline float half_at(const uint8_t* base, size_t element) {
  uint16_t h;
  std::memcpy(&h, base + 2 * element, 2);
  return _cvtsh_ss(h);
}

// Weights of `count` scores in place (max-subtracted, in double as the plain twin).
void softmax(float* scores, size_t count) {
  float top = -INFINITY;
  for (size_t i = 0; i < count; ++i) top = std::max(top, scores[i]);
  double total = 0.0;
  for (size_t i = 0; i < count; ++i) {
    double e = std::exp(double(scores[i]) - double(top));
    scores[i] = float(e);
    total += e;
  }
  float inverse = float(1.0 / total);
  for (size_t i = 0; i < count; ++i) scores[i] *= inverse;
}

// One head of Width values: scores of the query against `count` keys, softmax, weighted sum
// of the values. Key/value row p starts at element p * stride + offset; with Int8 the
// elements are signed bytes times the fp16 scale of (p, scale_index).
template <size_t Width, bool Int8>
LC_TARGET void attend_head(const uint8_t* query, size_t q_first, const uint8_t* keys,
                           const uint8_t* values, const uint8_t* k_scales, const uint8_t* v_scales,
                           size_t scale_stride, size_t scale_index, size_t first, size_t count,
                           size_t stride, size_t offset, float scale, float* scores, uint8_t* out,
                           size_t out_first) {
  constexpr size_t kVectors = Width / kLanes;
  __m256 q[kVectors];
  for (size_t v = 0; v < kVectors; ++v) q[v] = load8_half(query, q_first + v * kLanes);
  auto load = [&](const uint8_t* cache, size_t element) LC_TARGET {
    if constexpr (Int8)
      return load8_int8(cache, element);
    else
      return load8_half(cache, element);
  };
  for (size_t i = 0; i < count; ++i) {
    size_t row = (first + i) * stride + offset;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t v = 0; v < kVectors; v += 2) {
      a0 = _mm256_fmadd_ps(q[v], load(keys, row + v * kLanes), a0);
      a1 = _mm256_fmadd_ps(q[v + 1], load(keys, row + (v + 1) * kLanes), a1);
    }
    float dot = sum8(_mm256_add_ps(a0, a1));
    if constexpr (Int8) dot *= half_at(k_scales, (first + i) * scale_stride + scale_index);
    scores[i] = dot * scale;
  }
  softmax(scores, count);
  __m256 acc[kVectors];
  for (size_t v = 0; v < kVectors; ++v) acc[v] = _mm256_setzero_ps();
  for (size_t i = 0; i < count; ++i) {
    size_t row = (first + i) * stride + offset;
    float weight = scores[i];
    if constexpr (Int8) weight *= half_at(v_scales, (first + i) * scale_stride + scale_index);
    __m256 w = _mm256_set1_ps(weight);
    for (size_t v = 0; v < kVectors; ++v)
      acc[v] = _mm256_fmadd_ps(w, load(values, row + v * kLanes), acc[v]);
  }
  for (size_t v = 0; v < kVectors; ++v)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * (out_first + v * kLanes)),
                     _mm256_cvtps_ph(acc[v], kRound));
}

}  // namespace

LC_TARGET void encoder_sdpa_avx2(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* q = plan.b[encoder_sdpa_binding::kQ].data;
  const uint8_t* k = plan.b[encoder_sdpa_binding::kK].data;
  const uint8_t* v = plan.b[encoder_sdpa_binding::kV].data;
  uint8_t* out = plan.b[encoder_sdpa_binding::kOut].data;
  size_t w = plan.width;
  const float scale = float(1.0 / std::sqrt(double(kEncoderHeadWidth)));
  std::vector<float> scores(plan.window);
  for (size_t item = begin; item < end; ++item) {
    size_t row = item / plan.heads, head = item % plan.heads;
    size_t first = row / plan.window * plan.window;
    size_t last = std::min<size_t>(first + plan.window, plan.rows);
    size_t col = head * kEncoderHeadWidth;
    attend_head<kEncoderHeadWidth, false>(q, row * w + col, k, v, nullptr, nullptr, 0, 0, first,
                                          last - first, w, col, scale, scores.data(), out,
                                          row * w + col);
  }
}

template <bool Int8>
LC_TARGET void decoder_sdpa(KernelPlan& plan, size_t begin, size_t end, uint32_t k_scales_at,
                            uint32_t v_scales_at, uint32_t out_at) {
  const uint8_t* queries = plan.b[decoder_sdpa_binding::kQueries].data;
  const uint8_t* k_cache = plan.b[decoder_sdpa_binding::kKCache].data;
  const uint8_t* v_cache = plan.b[decoder_sdpa_binding::kVCache].data;
  const uint8_t* k_scales = Int8 ? plan.b[k_scales_at].data : nullptr;
  const uint8_t* v_scales = Int8 ? plan.b[v_scales_at].data : nullptr;
  uint8_t* out = plan.b[out_at].data;
  const float scale = float(1.0 / std::sqrt(double(kDecoderHeadWidth)));
  constexpr size_t kQueriesPerKvHead = kDecoderQueryHeads / kDecoderKvHeads;
  std::vector<float> scores(size_t(plan.start) + plan.rows);
  for (size_t item = begin; item < end; ++item) {
    size_t r = item / kDecoderQueryHeads, head = item % kDecoderQueryHeads;
    size_t kv_head = head / kQueriesPerKvHead;
    size_t count = size_t(plan.start) + r + 1;  // positions 0 .. start + r
    size_t q_first = r * kDecoderQueryWidth + head * kDecoderHeadWidth;
    attend_head<kDecoderHeadWidth, Int8>(
        queries, q_first, k_cache, v_cache, k_scales, v_scales, kDecoderKvHeads, kv_head, 0, count,
        kDecoderKvWidth, kv_head * kDecoderHeadWidth, scale, scores.data(), out, q_first);
  }
}

LC_TARGET void decoder_sdpa_avx2(KernelPlan& plan, size_t begin, size_t end) {
  decoder_sdpa<false>(plan, begin, end, 0, 0, decoder_sdpa_binding::kOut);
}

LC_TARGET void decoder_sdpa_kv8_avx2(KernelPlan& plan, size_t begin, size_t end) {
  decoder_sdpa<true>(plan, begin, end, decoder_sdpa_kv8_binding::kKScales,
                     decoder_sdpa_kv8_binding::kVScales, decoder_sdpa_kv8_binding::kOut);
}

#undef LC_TARGET

}  // namespace platform::compute::kernels
