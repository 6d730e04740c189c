// Decoder helpers with AVX2, FMA and F16C: SwiGLU eight values at a time, embedding rows
// unpacked 32 values at a time straight into fp16, and the greedy choice with eight running
// maxima. Same contracts as the plain twins in decoder_kernels.cc. SwiGLU uses a float32
// exponential (a few float32 ulps, far below the fp16 rounding of the result); the extra
// candidates' dot products stay in double, four partial sums instead of one.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "platform/compute/kernels/argmax_rows.h"
#include "platform/compute/kernels/decoder_fast.h"
#include "platform/compute/kernels/kernel_support.h"
#include "platform/compute/kernels/quantized_rows.h"

namespace platform::compute::kernels {
namespace {

#define LC_TARGET __attribute__((target("avx2,fma,f16c")))

constexpr size_t kLanes = 8;
constexpr size_t kDoubleLanes = 4;
constexpr size_t kBlockValues = 32;  // values unpacked together
constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

LC_TARGET inline __m256 load8(const uint8_t* base, size_t element) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 2 * element)));
}
LC_TARGET inline void store8(uint8_t* base, size_t element, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(base + 2 * element), _mm256_cvtps_ph(v, kRound));
}

// e^x in float32: x = n ln 2 + r, |r| <= ln 2 / 2, a degree-6 polynomial for e^r, 2^n through
// the exponent bits. The argument is clamped so that 2^n stays a normal number: above 88 the
// result is e^88 until the float range ends, then infinity; below -87 it is e^-87. Neither
// shows in an fp16 SiLU. NaN stays NaN.
LC_TARGET inline __m256 exp8(__m256 x) {
  const __m256 kMaxArgument = _mm256_set1_ps(88.0f);
  const __m256 kMinArgument = _mm256_set1_ps(-87.0f);
  const __m256 kInfinityFrom =
      _mm256_set1_ps(88.72283935546875f);  // just above ln of the largest float
  __m256 clamped = _mm256_max_ps(_mm256_min_ps(x, kMaxArgument), kMinArgument);
  __m256 n = _mm256_round_ps(_mm256_mul_ps(clamped, _mm256_set1_ps(1.44269504088896341f)), kRound);
  // ln 2 in two parts so that n * ln 2 is subtracted without rounding error.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), clamped);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  constexpr int kExponentBias = 127, kMantissaBits = 23;
  __m256i exponent = _mm256_slli_epi32(
      _mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(kExponentBias)), kMantissaBits);
  __m256 result = _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
  result = _mm256_blendv_ps(result, _mm256_set1_ps(INFINITY),
                            _mm256_cmp_ps(x, kInfinityFrom, _CMP_GT_OQ));
  return _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// x / (1 + e^-x), as the plain twin: -inf gives NaN, +inf gives +inf.
LC_TARGET inline __m256 silu8(__m256 x) {
  __m256 negated = _mm256_xor_ps(x, _mm256_set1_ps(-0.0f));
  return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), exp8(negated)));
}

// 32 unsigned values of one block, in order, as 32 bytes.
LC_TARGET inline __m256i unpack_block(const uint8_t* block, uint32_t bits) {
  if (bits == 8) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  // 4 and 6 bits: byte b holds the low nibbles of values 2b and 2b + 1.
  const __m128i nibble = _mm_set1_epi8(0x0f);
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  __m128i even = _mm_and_si128(bytes, nibble);
  __m128i odd = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
  __m256i low = _mm256_setr_m128i(_mm_unpacklo_epi8(even, odd), _mm_unpackhi_epi8(even, odd));
  if (bits == 4) return low;
  // 6 bits: value 8k + 2t takes bits 2t..2t+1 of byte 16 + k as its bits 4 and 5, value
  // 8k + 2t + 1 those of byte 20 + k.
  constexpr size_t kEvenHigh = 16, kOddHigh = 20, kValuesPerHighByte = 8;
  alignas(32) uint8_t high[kBlockValues];
  for (size_t v = 0; v < kBlockValues; ++v) {
    uint8_t source = block[(v % 2 == 0 ? kEvenHigh : kOddHigh) + v / kValuesPerHighByte];
    high[v] = uint8_t(((source >> (2 * ((v % kValuesPerHighByte) / 2))) & 0x3) << 4);
  }
  return _mm256_or_si256(low, _mm256_load_si256(reinterpret_cast<const __m256i*>(high)));
}

LC_TARGET inline __m256 widen8(__m128i bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// One dequantised table row written as fp16; scale * q + bias rounded as the plain twin
// (product, then sum, each in float32).
LC_TARGET void dequantize_row_to_halves(const uint8_t* packed, const uint8_t* scales,
                                        const uint8_t* biases, uint32_t bits, uint32_t group_size,
                                        size_t width, uint8_t* out) {
  const size_t block_bytes = kBlockValues * bits / 8;
  for (size_t g = 0; g < width / group_size; ++g) {
    __m256 scale = _mm256_set1_ps(load_half(scales, g)),
           bias = _mm256_set1_ps(load_half(biases, g));
    for (size_t first = g * group_size; first < (g + 1) * group_size; first += kBlockValues) {
      __m256i values = unpack_block(packed + first / kBlockValues * block_bytes, bits);
      __m128i halves[2] = {_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1)};
      for (size_t part = 0; part < 2; ++part) {
        __m256 lo = widen8(halves[part]), hi = widen8(_mm_srli_si128(halves[part], 8));
        size_t at = first + part * 2 * kLanes;
        store8(out, at, _mm256_add_ps(_mm256_mul_ps(scale, lo), bias));
        store8(out, at + kLanes, _mm256_add_ps(_mm256_mul_ps(scale, hi), bias));
      }
    }
  }
}

// The first highest non-NaN logit of a row: eight lanes each keep their own first maximum,
// then the lanes and the tail are merged in index order. Returns kNoLogit for a row of NaN.
LC_TARGET uint32_t first_max_logit(const uint8_t* logits, size_t first, uint32_t count,
                                   float* best_score) {
  __m256 best = _mm256_set1_ps(-INFINITY);
  __m256i best_index = _mm256_set1_epi32(int(kNoLogit));
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i step = _mm256_set1_epi32(int(kLanes));
  const __m256i none = _mm256_set1_epi32(int(kNoLogit));
  size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    __m256 v = load8(logits, first + i);
    // A lane takes v when it beats the lane's best, or when the lane has none yet and v is a
    // number (so a row of -inf still elects its first entry).
    __m256 greater = _mm256_cmp_ps(v, best, _CMP_GT_OQ);
    __m256 first_number = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(best_index, none)),
                                        _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    __m256 take = _mm256_or_ps(greater, first_number);
    best = _mm256_blendv_ps(best, v, take);
    best_index = _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(best_index), _mm256_castsi256_ps(index), take));
    index = _mm256_add_epi32(index, step);
  }
  alignas(32) float lane_score[kLanes];
  alignas(32) uint32_t lane_index[kLanes];
  _mm256_store_ps(lane_score, best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane_index), best_index);
  return finish_first_max(lane_score, lane_index, kLanes, logits, first, i, count, best_score);
}

// Dot product of two fp16 rows of `dim` values (a multiple of 4) in double.
LC_TARGET double dot_in_double(const uint8_t* a, size_t a_first, const uint8_t* b, size_t b_first,
                               size_t dim) {
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
  size_t d = 0;
  for (; d + kLanes <= dim; d += kLanes) {
    __m256 x = load8(a, a_first + d), y = load8(b, b_first + d);
    acc0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)),
                           _mm256_cvtps_pd(_mm256_castps256_ps128(y)), acc0);
    acc1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)),
                           _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1)), acc1);
  }
  alignas(32) double lanes[kDoubleLanes];
  _mm256_store_pd(lanes, _mm256_add_pd(acc0, acc1));
  double dot = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; d < dim; ++d) dot += double(load_half(a, a_first + d)) * load_half(b, b_first + d);
  return dot;
}

}  // namespace

LC_TARGET void swiglu_avx2(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* gate_up = plan.b[swiglu_binding::kGateUp].data;
  uint8_t* out = plan.b[swiglu_binding::kOut].data;
  const size_t ffn = size_t(plan.ffn_over_4) * 4;
  for (size_t r = begin; r < end; ++r) {
    const size_t gate = r * 2 * ffn, up = gate + ffn, dst = r * ffn;
    size_t i = 0;
    for (; i + kLanes <= ffn; i += kLanes)
      store8(out, dst + i, _mm256_mul_ps(silu8(load8(gate_up, gate + i)), load8(gate_up, up + i)));
    for (; i < ffn; ++i)
      store_half(out, dst + i, silu(load_half(gate_up, gate + i)) * load_half(gate_up, up + i));
  }
}

LC_TARGET void embeds_avx2(KernelPlan& plan, size_t begin, size_t end) {
  const EmbedRecord& r = plan.embed;
  if (r.group_size % kBlockValues != 0) return embeds_generic(plan, begin, end);
  const uint8_t* ids = plan.b[embeds_binding::kIds].data;
  const uint8_t* audio = plan.b[embeds_binding::kAudioRows].data;
  const BoundBuffer& map = plan.b[embeds_binding::kRowMap];
  uint8_t* out = plan.b[embeds_binding::kOut].data;
  const size_t w = plan.width;
  const uint64_t packed = packed_row_bytes(r.bits, w);
  const uint64_t group_bytes = uint64_t(w / r.group_size) * kHalfBytes;
  for (size_t row = begin; row < end; ++row) {
    uint8_t* dst = out + row * w * kHalfBytes;
    if (row >= r.audio_start && row < r.audio_end) {
      std::memcpy(dst, audio + (row - r.audio_start) * w * kHalfBytes, w * kHalfBytes);
      continue;
    }
    int32_t id = load_i32(ids, row);
    size_t table_row = map.present ? size_t(load_i32(map.data, size_t(id))) : size_t(id);
    dequantize_row_to_halves(plan.b[embeds_binding::kWeight].data + table_row * packed,
                             plan.b[embeds_binding::kScales].data + table_row * group_bytes,
                             plan.b[embeds_binding::kBiases].data + table_row * group_bytes, r.bits,
                             r.group_size, w, dst);
  }
}

LC_TARGET void argmax_avx2(KernelPlan& plan, size_t begin, size_t end) {
  // Repeats are penalised by id; the plain twin's scan of the recent window serves that case.
  if (plan.argmax.repetition_penalty != 1.0f) return argmax_generic(plan, begin, end);
  choose_tokens(plan, begin, end, first_max_logit, dot_in_double);
}

#undef LC_TARGET

}  // namespace platform::compute::kernels
