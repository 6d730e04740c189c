// The fused q/k norm, rotary embedding and cache write with AVX2, FMA and F16C: a head held
// in sixteen vectors of eight floats. Same contract as the plain twins in
// attention_kernels.cc. The angles, their cosines and sines are computed in double as there;
// the norm's sum of squares and the rotation run in float32, which moves a value by float32
// rounding only, far below the fp16 rounding of the result.
#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/compute/kernels/decoder_fast.h"
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

#define LC_TARGET __attribute__((target("avx2,fma,f16c")))

constexpr size_t kLanes = 8;
constexpr size_t kHeadVectors = kDecoderHeadWidth / kLanes;  // 16
constexpr size_t kHalfHead = kDecoderHeadWidth / 2;
constexpr size_t kHalfHeadVectors = kHalfHead / kLanes;  // 8
constexpr double kRmsNormEpsilon = 1e-6;                 // as the plain twin
constexpr double kRopeBase = 1000000.0;
constexpr float kInt8Max = 127.0f;
constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

LC_TARGET inline __m256 load8(const uint8_t* base, size_t element) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 2 * element)));
}
LC_TARGET inline void store8(uint8_t* base, size_t element, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(base + 2 * element), _mm256_cvtps_ph(v, kRound));
}
LC_TARGET inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
LC_TARGET inline float max8(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}

// The rotary frequencies base^(-2i / 128), the same doubles the plain twin computes per row.
const std::array<double, kHalfHead>& inverse_frequencies() {
  static const std::array<double, kHalfHead> table = [] {
    std::array<double, kHalfHead> t{};
    for (size_t i = 0; i < kHalfHead; ++i)
      t[i] = std::pow(kRopeBase, -2.0 * double(i) / kDecoderHeadWidth);
    return t;
  }();
  return table;
}

struct Rotation {
  __m256 cosines[kHalfHeadVectors], sines[kHalfHeadVectors];
};

// The rotation at `position`. A step's layers all rotate at the same position: the last one
// a thread computed is kept, which saves the other layers 128 calls into the math library.
LC_TARGET const Rotation& rotation_at(size_t position) {
  struct Kept {
    size_t position = SIZE_MAX;
    Rotation rotation;
  };
  thread_local Kept kept;
  if (kept.position == position) return kept.rotation;
  Rotation& rotation = kept.rotation;
  const auto& inverse = inverse_frequencies();
  alignas(32) float cosines[kHalfHead], sines[kHalfHead];
  for (size_t i = 0; i < kHalfHead; ++i) {
    double angle = double(position) * inverse[i];
    cosines[i] = float(std::cos(angle));
    sines[i] = float(std::sin(angle));
  }
  for (size_t v = 0; v < kHalfHeadVectors; ++v) {
    rotation.cosines[v] = _mm256_load_ps(cosines + v * kLanes);
    rotation.sines[v] = _mm256_load_ps(sines + v * kLanes);
  }
  kept.position = position;
  return rotation;
}

LC_TARGET inline void load_head(const uint8_t* src, size_t first, __m256 head[kHeadVectors]) {
  for (size_t v = 0; v < kHeadVectors; ++v) head[v] = load8(src, first + v * kLanes);
}

// RMS-normalises a head with `weight` (fp16 norm weights), then rotates pairs (i, i + 64).
LC_TARGET void norm_and_rotate(__m256 head[kHeadVectors], const __m256 weight[kHeadVectors],
                               const Rotation& rotation) {
  __m256 squares = _mm256_setzero_ps();
  for (size_t v = 0; v < kHeadVectors; ++v) squares = _mm256_fmadd_ps(head[v], head[v], squares);
  double mean_square = double(sum8(squares)) / kDecoderHeadWidth;
  __m256 inverse = _mm256_set1_ps(float(1.0 / std::sqrt(mean_square + kRmsNormEpsilon)));
  for (size_t v = 0; v < kHeadVectors; ++v)
    head[v] = _mm256_mul_ps(_mm256_mul_ps(head[v], inverse), weight[v]);
  for (size_t v = 0; v < kHalfHeadVectors; ++v) {
    __m256 x1 = head[v], x2 = head[v + kHalfHeadVectors];
    head[v] = _mm256_fmsub_ps(x1, rotation.cosines[v], _mm256_mul_ps(x2, rotation.sines[v]));
    head[v + kHalfHeadVectors] =
        _mm256_fmadd_ps(x2, rotation.cosines[v], _mm256_mul_ps(x1, rotation.sines[v]));
  }
}

LC_TARGET inline void store_head(const __m256 head[kHeadVectors], uint8_t* dst, size_t first) {
  for (size_t v = 0; v < kHeadVectors; ++v) store8(dst, first + v * kLanes, head[v]);
}

// Symmetric 8-bit codes with one fp16 scale (largest magnitude / 127) per head, as the plain
// twin: codes round half to even and are clamped to -127..127; a zero scale gives zero codes.
LC_TARGET void store_int8_head(const __m256 head[kHeadVectors], uint8_t* codes, size_t first,
                               uint8_t* scales, size_t scale_index) {
  const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 top = _mm256_setzero_ps();
  // NaN lanes leave `top` as it was (max returns its second operand), as std::max does.
  for (size_t v = 0; v < kHeadVectors; ++v)
    top = _mm256_max_ps(_mm256_and_ps(head[v], magnitude_mask), top);
  half_bits scale_bits = float_to_half(max8(top) / kInt8Max);
  std::memcpy(scales + scale_index * kHalfBytes, &scale_bits, kHalfBytes);
  float scale = half_to_float(scale_bits);
  if (!(scale > 0.0f)) {
    std::memset(codes + first, 0, kDecoderHeadWidth);
    return;
  }
  const __m256 divisor = _mm256_set1_ps(scale);
  const __m256 low = _mm256_set1_ps(-kInt8Max), high = _mm256_set1_ps(kInt8Max);
  constexpr int kInOrder = 0xd8;  // 64-bit lanes 0, 2, 1, 3: undoes the per-lane packing
  constexpr size_t kCodesPerStore = 4 * kLanes;
  for (size_t v = 0; v < kHeadVectors; v += 4) {
    __m256i q[4];
    for (size_t j = 0; j < 4; ++j) {
      __m256 rounded = _mm256_round_ps(_mm256_div_ps(head[v + j], divisor), kRound);
      q[j] = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(rounded, low), high));
    }
    __m256i words01 = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[0], q[1]), kInOrder);
    __m256i words23 = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[2], q[3]), kInOrder);
    __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(words01, words23), kInOrder);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + first + v * kLanes), bytes);
    static_assert(kHeadVectors * kLanes % kCodesPerStore == 0);
  }
}

template <bool kInt8>
LC_TARGET void qkv_rows(KernelPlan& plan, size_t begin, size_t end) {
  const uint32_t queries_at = kInt8 ? qkv_rope_kv8_binding::kQueries : qkv_rope_binding::kQueries;
  const uint32_t k_cache_at = kInt8 ? qkv_rope_kv8_binding::kKCache : qkv_rope_binding::kKCache;
  const uint32_t v_cache_at = kInt8 ? qkv_rope_kv8_binding::kVCache : qkv_rope_binding::kVCache;
  const uint8_t* qkv = plan.b[qkv_rope_binding::kQkv].data;
  uint8_t* queries = plan.b[queries_at].data;
  uint8_t* k_cache = plan.b[k_cache_at].data;
  uint8_t* v_cache = plan.b[v_cache_at].data;
  __m256 q_norm[kHeadVectors], k_norm[kHeadVectors];
  load_head(plan.b[qkv_rope_binding::kQNorm].data, 0, q_norm);
  load_head(plan.b[qkv_rope_binding::kKNorm].data, 0, k_norm);
  __m256 head[kHeadVectors];
  for (size_t r = begin; r < end; ++r) {
    const size_t position = size_t(plan.start) + r;
    const Rotation& rotation = rotation_at(position);
    const size_t row = r * kDecoderQkvWidth;
    for (size_t h = 0; h < kDecoderQueryHeads; ++h) {
      load_head(qkv, row + h * kDecoderHeadWidth, head);
      norm_and_rotate(head, q_norm, rotation);
      store_head(head, queries, r * kDecoderQueryWidth + h * kDecoderHeadWidth);
    }
    for (size_t h = 0; h < kDecoderKvHeads; ++h) {
      const size_t cache_first = position * kDecoderKvWidth + h * kDecoderHeadWidth;
      const size_t k_first = row + kDecoderQueryWidth + h * kDecoderHeadWidth;
      const size_t v_first = k_first + kDecoderKvWidth;
      load_head(qkv, k_first, head);
      norm_and_rotate(head, k_norm, rotation);
      if constexpr (kInt8) {
        const size_t scale_index = position * kDecoderKvHeads + h;
        store_int8_head(head, k_cache, cache_first, plan.b[qkv_rope_kv8_binding::kKScales].data,
                        scale_index);
        load_head(qkv, v_first, head);
        store_int8_head(head, v_cache, cache_first, plan.b[qkv_rope_kv8_binding::kVScales].data,
                        scale_index);
      } else {
        store_head(head, k_cache, cache_first);
        // Values pass unchanged: a plain copy of the 128 halves.
        std::memcpy(v_cache + cache_first * kHalfBytes, qkv + v_first * kHalfBytes,
                    kDecoderHeadWidth * kHalfBytes);
      }
    }
  }
}

}  // namespace

LC_TARGET void qkv16_avx2(KernelPlan& plan, size_t begin, size_t end) {
  qkv_rows<false>(plan, begin, end);
}

LC_TARGET void qkv8_avx2(KernelPlan& plan, size_t begin, size_t end) {
  qkv_rows<true>(plan, begin, end);
}

#undef LC_TARGET

}  // namespace platform::compute::kernels
