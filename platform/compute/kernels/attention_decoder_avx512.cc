// The first pass of a single decoder row's attention with AVX-512 (see fast_variants.h): an
// item is a block of positions over every key/value head, so that it reads the caches in
// order, a position's keys of all heads (and then its values) side by side, which the
// hardware streams; the query heads that share a key/value head are scored and weighed
// together. Scores of one position for all sixteen query heads come out of one transposed
// sum as one vector, so the softmax of the block runs across heads in vector lanes.
// GCC 12's AVX-512 headers fill unused lanes from self-initialised "undefined" vectors, which
// -Wuninitialized reports at every inlined use; the lanes are masked off.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "platform/compute/kernels/exp16_avx512.h"
#include "platform/compute/kernels/fast_variants.h"
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

#define LC_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c")))

constexpr size_t kLanes = 16;
constexpr size_t kGroupHeads = kDecoderQueryHeads / kDecoderKvHeads;
constexpr size_t kHeadVectors = kDecoderHeadWidth / kLanes;
constexpr size_t kCacheLine = 64;
// Positions ahead of the one in use whose keys and values are asked for.
constexpr size_t kAheadPositions = 2;
static_assert(kDecoderQueryHeads == kLanes, "a position's scores fill one vector");

// v[i] summed across its lanes, for 16 vectors at once: lane i of the result is the sum of
// v[i]. Each level halves the lanes per vector and doubles the vectors per lane group.
LC_TARGET inline __m512 transposed_sums(__m512 (&v)[16]) {
  __m512 a[8], b[4], c[2];
  for (int i = 0; i < 8; ++i)  // [v2i: 8 partial sums | v2i+1: 8]
    a[i] = _mm512_add_ps(_mm512_shuffle_f32x4(v[2 * i], v[2 * i + 1], 0x44),
                         _mm512_shuffle_f32x4(v[2 * i], v[2 * i + 1], 0xee));
  for (int i = 0; i < 4; ++i)  // 128-bit lanes: [v4i | v4i+1 | v4i+2 | v4i+3], 4 each
    b[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0x88),
                         _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0xdd));
  for (int i = 0; i < 2; ++i)  // per 128-bit lane: [two of one vector | two of another]
    c[i] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(b[2 * i]),
                                                             _mm512_castps_pd(b[2 * i + 1]))),
                         _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(b[2 * i]),
                                                             _mm512_castps_pd(b[2 * i + 1]))));
  __m512 sums =
      _mm512_add_ps(_mm512_shuffle_ps(c[0], c[1], 0x88), _mm512_shuffle_ps(c[0], c[1], 0xdd));
  // Lane j of `sums` holds vector 4 (j % 4) + j / 4, a transposition: the same permute puts
  // each where it belongs.
  alignas(64) static constexpr int32_t kFrom[16] = {0, 4, 8,  12, 1, 5, 9,  13,
                                                    2, 6, 10, 14, 3, 7, 11, 15};
  return _mm512_permutexvar_ps(_mm512_load_si512(kFrom), sums);
}

template <bool Int8>
struct Cache {
  static constexpr size_t kElement = Int8 ? 1 : 2;
  static constexpr size_t kHeadBytes = kDecoderHeadWidth * kElement;
  static constexpr size_t kPositionBytes = kDecoderKvWidth * kElement;

  const uint8_t* data;
  size_t size;  // bytes bound

  const uint8_t* head(size_t position, size_t kv_head) const {
    return data + position * kPositionBytes + kv_head * kHeadBytes;
  }
  LC_TARGET static __m512 load(const uint8_t* head, size_t v) {
    if constexpr (Int8)
      return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(head + v * kLanes))));
    else
      return _mm512_cvtph_ps(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(head + v * kLanes * 2)));
  }
  // Asks for one head's part of a position, if the cache holds it.
  LC_TARGET void ask(size_t position, size_t kv_head) const {
    size_t at = position * kPositionBytes + kv_head * kHeadBytes;
    if (at + kHeadBytes > size) return;
    for (size_t b = 0; b < kHeadBytes; b += kCacheLine)
      _mm_prefetch(reinterpret_cast<const char*>(data + at + b), _MM_HINT_T0);
  }
};

// A position's per-key/value-head scale (8-bit caches) for each query head's lane.
LC_TARGET inline __m512 head_scales(const uint8_t* scales, size_t position) {
  __m512 per_kv = _mm512_castps256_ps512(_mm256_cvtph_ps(_mm_loadu_si128(
      reinterpret_cast<const __m128i*>(scales + position * kKvScaleBytesPerPosition))));
  static_assert(kGroupHeads == 2 && kDecoderKvHeads == 8);
  const __m512i kv_of = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  return _mm512_permutexvar_ps(kv_of, per_kv);
}

template <bool Int8>
LC_TARGET void attend_block(KernelPlan& plan, size_t block) {
  const size_t count = size_t(plan.start) + 1;
  const size_t first = block * plan.block_positions;
  const size_t n = std::min<size_t>(plan.block_positions, count - first);
  const Cache<Int8> keys{plan.b[decoder_sdpa_binding::kKCache].data,
                         plan.b[decoder_sdpa_binding::kKCache].length};
  const Cache<Int8> values{plan.b[decoder_sdpa_binding::kVCache].data,
                           plan.b[decoder_sdpa_binding::kVCache].length};
  const uint8_t* k_scales = Int8 ? plan.b[decoder_sdpa_kv8_binding::kKScales].data : nullptr;
  const uint8_t* v_scales = Int8 ? plan.b[decoder_sdpa_kv8_binding::kVScales].data : nullptr;
  // The queries widened once: query head h is row h.
  alignas(64) float q[kDecoderQueryHeads][kDecoderHeadWidth];
  const uint8_t* queries = plan.b[decoder_sdpa_binding::kQueries].data;
  for (size_t h = 0; h < kDecoderQueryHeads; ++h)
    for (size_t v = 0; v < kHeadVectors; ++v)
      _mm512_store_ps(q[h] + v * kLanes,
                      _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                          queries + 2 * (h * kDecoderHeadWidth + v * kLanes)))));
  const float scale = float(1.0 / std::sqrt(double(kDecoderHeadWidth)));
  // weights[i]: lane h is query head h's score, then weight, at position first + i.
  alignas(64) float weights[kMaxSdpaBlockPositions][kLanes];
  for (size_t i = 0; i < kAheadPositions; ++i)
    for (size_t kv = 0; kv < kDecoderKvHeads; ++kv) keys.ask(first + i, kv);
  for (size_t i = 0; i < n; ++i) {
    const size_t p = first + i;
    __m512 dots[kLanes];
#pragma GCC unroll 8
    for (size_t kv = 0; kv < kDecoderKvHeads; ++kv) {
      keys.ask(p + kAheadPositions, kv);
      const uint8_t* row = keys.head(p, kv);
      __m512 acc[kGroupHeads][2];
      for (auto& head : acc) head[0] = head[1] = _mm512_setzero_ps();
#pragma GCC unroll 8
      for (size_t v = 0; v < kHeadVectors; ++v) {
        __m512 k = Cache<Int8>::load(row, v);
#pragma GCC unroll 2
        for (size_t g = 0; g < kGroupHeads; ++g)
          acc[g][v % 2] = _mm512_fmadd_ps(_mm512_load_ps(q[kv * kGroupHeads + g] + v * kLanes), k,
                                          acc[g][v % 2]);
      }
      for (size_t g = 0; g < kGroupHeads; ++g)
        dots[kv * kGroupHeads + g] = _mm512_add_ps(acc[g][0], acc[g][1]);
    }
    __m512 score = _mm512_mul_ps(transposed_sums(dots), _mm512_set1_ps(scale));
    if constexpr (Int8) score = _mm512_mul_ps(score, head_scales(k_scales, p));
    _mm512_store_ps(weights[i], score);
  }
  // The block's softmax, unnormalised: its maximum and sum of exponentials go to the merge.
  __m512 top = _mm512_set1_ps(-INFINITY);
  for (size_t i = 0; i < n; ++i) top = _mm512_max_ps(top, _mm512_load_ps(weights[i]));
  __m512 total = _mm512_setzero_ps();
  for (size_t i = 0; i < n; ++i) {
    __m512 e = exp16(_mm512_sub_ps(_mm512_load_ps(weights[i]), top));
    total = _mm512_add_ps(total, e);
    if constexpr (Int8) e = _mm512_mul_ps(e, head_scales(v_scales, first + i));
    _mm512_store_ps(weights[i], e);
  }
  alignas(64) float tops[kLanes], totals[kLanes];
  _mm512_store_ps(tops, top);
  _mm512_store_ps(totals, total);
  // The values in the same order as the keys, position after position; the sums of all query
  // heads stay in the first-level cache.
  alignas(64) float sums[kDecoderQueryHeads][kDecoderHeadWidth];
  for (auto& head : sums)
    for (size_t v = 0; v < kHeadVectors; ++v)
      _mm512_store_ps(head + v * kLanes, _mm512_setzero_ps());
  for (size_t i = 0; i < kAheadPositions; ++i)
    for (size_t kv = 0; kv < kDecoderKvHeads; ++kv) values.ask(first + i, kv);
  for (size_t i = 0; i < n; ++i) {
    const size_t p = first + i;
#pragma GCC unroll 8
    for (size_t kv = 0; kv < kDecoderKvHeads; ++kv) {
      values.ask(p + kAheadPositions, kv);
      const uint8_t* row = values.head(p, kv);
      __m512 w0 = _mm512_set1_ps(weights[i][kv * kGroupHeads]);
      __m512 w1 = _mm512_set1_ps(weights[i][kv * kGroupHeads + 1]);
      float* sum0 = sums[kv * kGroupHeads];
      float* sum1 = sums[kv * kGroupHeads + 1];
#pragma GCC unroll 8
      for (size_t v = 0; v < kHeadVectors; ++v) {
        __m512 value = Cache<Int8>::load(row, v);
        _mm512_store_ps(sum0 + v * kLanes,
                        _mm512_fmadd_ps(w0, value, _mm512_load_ps(sum0 + v * kLanes)));
        _mm512_store_ps(sum1 + v * kLanes,
                        _mm512_fmadd_ps(w1, value, _mm512_load_ps(sum1 + v * kLanes)));
      }
    }
  }
  for (size_t kv = 0; kv < kDecoderKvHeads; ++kv) {
    float* slot = plan.scratch.data() + (kv * plan.chunks + block) * kSdpaSplitFloats;
    for (size_t g = 0; g < kGroupHeads; ++g) {
      float* head = slot + g * (kDecoderHeadWidth + 2);
      head[0] = tops[kv * kGroupHeads + g];
      head[1] = totals[kv * kGroupHeads + g];
      std::copy(std::begin(sums[kv * kGroupHeads + g]), std::end(sums[kv * kGroupHeads + g]),
                head + 2);
    }
  }
}

}  // namespace

LC_TARGET void decoder_sdpa_row_blocks_avx512(KernelPlan& plan, size_t begin, size_t end) {
  for (size_t block = begin; block < end; ++block) attend_block<false>(plan, block);
}

LC_TARGET void decoder_sdpa_kv8_row_blocks_avx512(KernelPlan& plan, size_t begin, size_t end) {
  for (size_t block = begin; block < end; ++block) attend_block<true>(plan, block);
}

#undef LC_TARGET

}  // namespace platform::compute::kernels
