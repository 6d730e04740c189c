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
constexpr size_t kCacheLine = 64;
constexpr size_t kPrefetchRows = 8;  // cache rows fetched ahead of the one in use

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

// Replaces `count` scores by their exponentials less the highest score (in double as the plain
// twin); returns the sum and leaves the highest score in `top`.
double exponentiate(float* scores, size_t count, float* top) {
  *top = -INFINITY;
  for (size_t i = 0; i < count; ++i) *top = std::max(*top, scores[i]);
  double total = 0.0;
  for (size_t i = 0; i < count; ++i) {
    double e = std::exp(double(scores[i]) - double(*top));
    scores[i] = float(e);
    total += e;
  }
  return total;
}

// Weights of `count` scores in place.
void softmax(float* scores, size_t count) {
  float top;
  float inverse = float(1.0 / exponentiate(scores, count, &top));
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

namespace {

constexpr size_t kGroupHeads = kDecoderQueryHeads / kDecoderKvHeads;
constexpr size_t kHeadVectors = kDecoderHeadWidth / kLanes;

// The query heads that share one key/value head are attended together, so that each cache
// line is read once per step instead of once per query head. Per head the sums run in the
// same order as attend_head's.
template <bool Int8>
struct KvGroup {
  const uint8_t *keys, *values, *k_scales, *v_scales;
  size_t kv_head;
  alignas(32) float q[kGroupHeads][kDecoderHeadWidth];

  static constexpr size_t kElement = Int8 ? 1 : 2;
  static constexpr size_t kRowBytes = kDecoderHeadWidth * kElement;

  LC_TARGET __m256 load(const uint8_t* cache, size_t position, size_t v) const {
    size_t element = position * kDecoderKvWidth + kv_head * kDecoderHeadWidth + v * kLanes;
    if constexpr (Int8)
      return load8_int8(cache, element);
    else
      return load8_half(cache, element);
  }
  // Rows of one head lie a whole cache row apart, too far for the hardware to follow: fetch
  // a few rows ahead by hand.
  LC_TARGET void prefetch(const uint8_t* cache, size_t position, size_t end) const {
    if (position >= end) return;
    const uint8_t* at =
        cache + (position * kDecoderKvWidth + kv_head * kDecoderHeadWidth) * kElement;
    for (size_t b = 0; b < kRowBytes; b += kCacheLine) _mm_prefetch(at + b, _MM_HINT_T0);
  }

  // scores[h * n + i]: scaled dot of query head h with the key at position first + i.
  LC_TARGET void score(size_t first, size_t n, float scale, float* scores) const {
    for (size_t i = 0; i < n; ++i) {
      size_t p = first + i;
      prefetch(keys, p + kPrefetchRows, first + n);
      __m256 a0[kGroupHeads], a1[kGroupHeads];
      for (size_t h = 0; h < kGroupHeads; ++h) a0[h] = a1[h] = _mm256_setzero_ps();
      for (size_t v = 0; v < kHeadVectors; v += 2) {
        __m256 k0 = load(keys, p, v), k1 = load(keys, p, v + 1);
        for (size_t h = 0; h < kGroupHeads; ++h) {
          a0[h] = _mm256_fmadd_ps(_mm256_load_ps(q[h] + v * kLanes), k0, a0[h]);
          a1[h] = _mm256_fmadd_ps(_mm256_load_ps(q[h] + (v + 1) * kLanes), k1, a1[h]);
        }
      }
      float key_scale = 1.0f;
      if constexpr (Int8) key_scale = half_at(k_scales, p * kDecoderKvHeads + kv_head);
      for (size_t h = 0; h < kGroupHeads; ++h) {
        float dot = sum8(_mm256_add_ps(a0[h], a1[h]));
        if constexpr (Int8) dot *= key_scale;
        scores[h * n + i] = dot * scale;
      }
    }
  }

  // sums[h]: the values at positions first .. first + n - 1 weighted by weights[h * n + i]
  // (times the value scales with Int8).
  LC_TARGET void weigh(size_t first, size_t n, const float* weights,
                       float (*sums)[kDecoderHeadWidth]) const {
    // A quarter of the head width per pass: its sums of every head stay in registers.
    constexpr size_t kPassVectors = 4;
    static_assert(kHeadVectors % kPassVectors == 0);
    for (size_t pass = 0; pass < kHeadVectors; pass += kPassVectors) {
      __m256 acc[kGroupHeads][kPassVectors];
      for (auto& head : acc)
        for (auto& a : head) a = _mm256_setzero_ps();
      for (size_t i = 0; i < n; ++i) {
        size_t p = first + i;
        if (pass == 0) prefetch(values, p + kPrefetchRows, first + n);
        float value_scale = 1.0f;
        if constexpr (Int8) value_scale = half_at(v_scales, p * kDecoderKvHeads + kv_head);
        __m256 w[kGroupHeads];
        for (size_t h = 0; h < kGroupHeads; ++h) {
          float weight = weights[h * n + i];
          if constexpr (Int8) weight *= value_scale;
          w[h] = _mm256_set1_ps(weight);
        }
        for (size_t v = 0; v < kPassVectors; ++v) {
          __m256 value = load(values, p, pass + v);
          for (size_t h = 0; h < kGroupHeads; ++h)
            acc[h][v] = _mm256_fmadd_ps(w[h], value, acc[h][v]);
        }
      }
      for (size_t h = 0; h < kGroupHeads; ++h)
        for (size_t v = 0; v < kPassVectors; ++v)
          _mm256_storeu_ps(sums[h] + (pass + v) * kLanes, acc[h][v]);
    }
  }
};

template <bool Int8>
struct SdpaSlots {
  static constexpr uint32_t k_scales = Int8 ? decoder_sdpa_kv8_binding::kKScales : 0;
  static constexpr uint32_t v_scales = Int8 ? decoder_sdpa_kv8_binding::kVScales : 0;
  static constexpr uint32_t out =
      Int8 ? decoder_sdpa_kv8_binding::kOut : decoder_sdpa_binding::kOut;
};

template <bool Int8>
LC_TARGET KvGroup<Int8> kv_group(const KernelPlan& plan, size_t q_first, size_t kv_head) {
  KvGroup<Int8> group{plan.b[decoder_sdpa_binding::kKCache].data,
                      plan.b[decoder_sdpa_binding::kVCache].data,
                      Int8 ? plan.b[SdpaSlots<Int8>::k_scales].data : nullptr,
                      Int8 ? plan.b[SdpaSlots<Int8>::v_scales].data : nullptr,
                      kv_head,
                      {}};
  const uint8_t* queries = plan.b[decoder_sdpa_binding::kQueries].data;
  for (size_t h = 0; h < kGroupHeads; ++h)
    for (size_t v = 0; v < kHeadVectors; ++v)
      _mm256_store_ps(group.q[h] + v * kLanes,
                      load8_half(queries, q_first + h * kDecoderHeadWidth + v * kLanes));
  return group;
}

LC_TARGET void store_heads(uint8_t* out, size_t q_first, const float (*sums)[kDecoderHeadWidth]) {
  for (size_t h = 0; h < kGroupHeads; ++h)
    for (size_t v = 0; v < kHeadVectors; ++v)
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(out + 2 * (q_first + h * kDecoderHeadWidth + v * kLanes)),
          _mm256_cvtps_ph(_mm256_loadu_ps(sums[h] + v * kLanes), kRound));
}

const float kSdpaScale = float(1.0 / std::sqrt(double(kDecoderHeadWidth)));

// First pass of a split row: item (key/value head, block) leaves, per query head, the block's
// score maximum, its sum of exponentials and the values weighted by those exponentials.
template <bool Int8>
LC_TARGET void decoder_sdpa_blocks(KernelPlan& plan, size_t begin, size_t end) {
  const size_t count = size_t(plan.start) + 1;
  float scores[kGroupHeads * kSdpaSplitPositions];
  for (size_t item = begin; item < end; ++item) {
    size_t kv_head = item / plan.chunks, block = item % plan.chunks;
    size_t first = block * kSdpaSplitPositions;
    size_t n = std::min<size_t>(kSdpaSplitPositions, count - first);
    auto group = kv_group<Int8>(plan, kv_head * kGroupHeads * kDecoderHeadWidth, kv_head);
    group.score(first, n, kSdpaScale, scores);
    float* slot = plan.scratch.data() + item * kSdpaSplitFloats;
    for (size_t h = 0; h < kGroupHeads; ++h) {
      float top;
      double total = exponentiate(scores + h * n, n, &top);
      slot[h * (kDecoderHeadWidth + 2)] = top;
      slot[h * (kDecoderHeadWidth + 2) + 1] = float(total);
    }
    float sums[kGroupHeads][kDecoderHeadWidth];
    group.weigh(first, n, scores, sums);
    for (size_t h = 0; h < kGroupHeads; ++h)
      std::copy(std::begin(sums[h]), std::end(sums[h]), slot + h * (kDecoderHeadWidth + 2) + 2);
  }
}

// Main pass of a split row: merges the blocks of one key/value head.
template <bool Int8>
LC_TARGET void merge_blocks(KernelPlan& plan, size_t kv_head) {
  const size_t q_first = kv_head * kGroupHeads * kDecoderHeadWidth;
  float sums[kGroupHeads][kDecoderHeadWidth];
  for (size_t h = 0; h < kGroupHeads; ++h) {
    auto at = [&](size_t block) {
      return plan.scratch.data() + (kv_head * plan.chunks + block) * kSdpaSplitFloats +
             h * (kDecoderHeadWidth + 2);
    };
    float top = -INFINITY;
    for (size_t b = 0; b < plan.chunks; ++b) top = std::max(top, at(b)[0]);
    double total = 0.0;
    double acc[kDecoderHeadWidth] = {};
    for (size_t b = 0; b < plan.chunks; ++b) {
      const float* slot = at(b);
      double weight = std::exp(double(slot[0]) - double(top));
      total += weight * slot[1];
      for (size_t d = 0; d < kDecoderHeadWidth; ++d) acc[d] += weight * slot[2 + d];
    }
    for (size_t d = 0; d < kDecoderHeadWidth; ++d) sums[h][d] = float(acc[d] / total);
  }
  store_heads(plan.b[SdpaSlots<Int8>::out].data, q_first, sums);
}

// Items are (row, key/value head); see prepare_sdpa.
template <bool Int8>
LC_TARGET void decoder_sdpa(KernelPlan& plan, size_t begin, size_t end) {
  if (plan.fast) {
    for (size_t item = begin; item < end; ++item) merge_blocks<Int8>(plan, item);
    return;
  }
  uint8_t* out = plan.b[SdpaSlots<Int8>::out].data;
  std::vector<float> scores(kGroupHeads * (size_t(plan.start) + plan.rows));
  for (size_t item = begin; item < end; ++item) {
    size_t r = item / kDecoderKvHeads, kv_head = item % kDecoderKvHeads;
    size_t count = size_t(plan.start) + r + 1;  // positions 0 .. start + r
    size_t q_first = r * kDecoderQueryWidth + kv_head * kGroupHeads * kDecoderHeadWidth;
    auto group = kv_group<Int8>(plan, q_first, kv_head);
    group.score(0, count, kSdpaScale, scores.data());
    for (size_t h = 0; h < kGroupHeads; ++h) softmax(scores.data() + h * count, count);
    float sums[kGroupHeads][kDecoderHeadWidth];
    group.weigh(0, count, scores.data(), sums);
    store_heads(out, q_first, sums);
  }
}

}  // namespace

LC_TARGET void decoder_sdpa_avx2(KernelPlan& plan, size_t begin, size_t end) {
  decoder_sdpa<false>(plan, begin, end);
}

LC_TARGET void decoder_sdpa_kv8_avx2(KernelPlan& plan, size_t begin, size_t end) {
  decoder_sdpa<true>(plan, begin, end);
}

LC_TARGET void decoder_sdpa_blocks_avx2(KernelPlan& plan, size_t begin, size_t end) {
  decoder_sdpa_blocks<false>(plan, begin, end);
}

LC_TARGET void decoder_sdpa_kv8_blocks_avx2(KernelPlan& plan, size_t begin, size_t end) {
  decoder_sdpa_blocks<true>(plan, begin, end);
}

#undef LC_TARGET

}  // namespace platform::compute::kernels
