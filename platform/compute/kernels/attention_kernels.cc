// Attention: the audio encoder's windowed multi-head attention, the decoder's fused q/k norm
// with rotary embedding and cache write, and the decoder's grouped-query attention over the
// cache, each with a 16-bit and an 8-bit cache form. Softmax in double, max-subtracted.
#include <cmath>
#include <string>

#include "platform/compute/kernels/decoder_fast.h"
#include "platform/compute/kernels/fast_variants.h"
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

// Added to the mean square under the root, so a head of all zeros is divided by a small number
// instead of zero and stays finite.
constexpr double kRmsNormEpsilon = 1e-6;  // q/k norm, as the decoder's RMSNorm
constexpr double kRopeBase = 1000000.0;   // rotary base of the decoder
// Rotation pairs value i with value i + kHalfHead, so a head of 128 values needs 64 angles per
// position.
constexpr uint32_t kHalfHead = kDecoderHeadWidth / 2;
constexpr float kInt8Max = 127.0f;
constexpr uint32_t kWidth1024 = 1024;
constexpr uint32_t kWidth896 = 896;

// Softmax-weighted sum of `count` value rows: `scores` are overwritten with the weights.
void softmax_in_place(std::vector<double>& scores, size_t count) {
  // Subtracting the highest score makes the largest exponential exactly 1, so finite scores cannot
  // overflow and the total cannot be zero. Scores 1000 and 999 become 1 and 0.368, total 1.368,
  // weights 0.731 and 0.269. Entries past `count` are left alone, which lets callers keep one
  // buffer sized for their longest row.
  double top = -INFINITY;
  for (size_t i = 0; i < count; ++i) top = std::max(top, scores[i]);
  double total = 0.0;
  for (size_t i = 0; i < count; ++i) {
    scores[i] = std::exp(scores[i] - top);
    total += scores[i];
  }
  for (size_t i = 0; i < count; ++i) scores[i] /= total;
}

// ---- qwen_encoder_mha_sdpa(_896): items are (row, head) ----

base::Result<void> prepare_encoder_sdpa(const DispatchCall& call, KernelPlan& plan,
                                        uint32_t width) {
  auto rows = read_u32(call, encoder_sdpa_binding::kRows);
  if (!rows) return std::unexpected(rows.error());
  auto window = read_u32(call, encoder_sdpa_binding::kWindow);
  if (!window) return std::unexpected(window.error());
  // The kernel divides the row number by the window to find its first key, so zero has to be
  // refused before any item runs.
  if (*window == 0) return invalid("window of 0 rows");
  // The head count comes from the dispatch size, not from a buffer. With heads of 64 values, width
  // 1024 takes 16 heads and width 896 takes 14. A count of 0 fails this test too, which matters
  // because items are later divided by it.
  uint32_t heads = call.groups.y;
  if (heads * kEncoderHeadWidth != width)
    return invalid(std::to_string(heads) + " heads of 64 do not fill width " +
                   std::to_string(width));
  // Widened to 64 bits before multiplying, so a large row count cannot wrap and pass the size
  // checks below with too small a number.
  uint64_t bytes = uint64_t(*rows) * width * kHalfBytes;
  for (uint32_t index :
       {encoder_sdpa_binding::kQ, encoder_sdpa_binding::kK, encoder_sdpa_binding::kV}) {
    if (auto ok = need(call, index, bytes); !ok) return ok;
  }
  if (auto ok = need(call, encoder_sdpa_binding::kOut, bytes, true); !ok) return ok;
  plan.rows = *rows;
  plan.window = *window;
  plan.heads = heads;
  plan.width = width;
  // One item per (row, head), numbered row first. The kernels undo this with item / heads and item
  // % heads, so the order must match on both sides. Zero rows give zero items.
  plan.items = size_t(*rows) * heads;
  return {};
}

base::Result<void> prepare_encoder_sdpa_1024(const DispatchCall& call, KernelPlan& plan) {
  return prepare_encoder_sdpa(call, plan, kWidth1024);
}
base::Result<void> prepare_encoder_sdpa_896(const DispatchCall& call, KernelPlan& plan) {
  return prepare_encoder_sdpa(call, plan, kWidth896);
}

void encoder_sdpa_generic(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* q = plan.b[encoder_sdpa_binding::kQ].data;
  const uint8_t* k = plan.b[encoder_sdpa_binding::kK].data;
  const uint8_t* v = plan.b[encoder_sdpa_binding::kV].data;
  uint8_t* out = plan.b[encoder_sdpa_binding::kOut].data;
  size_t w = plan.width;
  const double scale = 1.0 / std::sqrt(double(kEncoderHeadWidth));
  // Both buffers belong to this call and are reused for each item, so calls on separate item
  // ranges share only the inputs and write to separate parts of the output.
  std::vector<double> scores(plan.window), acc(kEncoderHeadWidth);
  for (size_t item = begin; item < end; ++item) {
    size_t row = item / plan.heads, head = item % plan.heads;
    // Windows are fixed blocks of rows, not centred on the row. With window 32 and 80 rows, row 70
    // starts at 70 / 32 * 32 = 64 and ends at min(96, 80) = 80, so it attends to 16 keys. The last
    // window may be short, which is why the scores are indexed from `first`.
    size_t first = row / plan.window * plan.window;
    size_t last = std::min<size_t>(first + plan.window, plan.rows);
    size_t col = head * kEncoderHeadWidth;
    for (size_t key = first; key < last; ++key) {
      double dot = 0.0;
      for (size_t d = 0; d < kEncoderHeadWidth; ++d)
        dot += double(load_half(q, row * w + col + d)) * load_half(k, key * w + col + d);
      scores[key - first] = dot * scale;
    }
    softmax_in_place(scores, last - first);
    std::fill(acc.begin(), acc.end(), 0.0);
    for (size_t key = first; key < last; ++key)
      for (size_t d = 0; d < kEncoderHeadWidth; ++d)
        acc[d] += scores[key - first] * load_half(v, key * w + col + d);
    // The result goes to the same row and columns the query came from, so no two items write the
    // same element.
    for (size_t d = 0; d < kEncoderHeadWidth; ++d)
      store_half(out, row * w + col + d, float(acc[d]));
  }
}

// ---- korv_infinity_fused_qkv_norm_rope(_kv8): items are rows ----
// A row of QKV holds 16 query heads, then 8 key heads, then 8 value heads, 128 values each.
// Cache position p holds [8 heads][128]; the 8-bit form keeps one fp16 scale per head.

struct QkvLayout {
  // Only the slots held here are looked up per cache form. The QKV input, the two norm weights,
  // start and rows are read through qkv_rope_binding for both forms, so those slots must agree
  // between the two binding sets.
  uint32_t queries, k_cache, v_cache, k_scales, v_scales, limit;
  bool int8;
};
// The two zeros stand in for scale slots that the 16-bit form does not have; they are read only
// where `int8` is true.
constexpr QkvLayout kQkv16{qkv_rope_binding::kQueries,
                           qkv_rope_binding::kKCache,
                           qkv_rope_binding::kVCache,
                           0,
                           0,
                           qkv_rope_binding::kLimit,
                           false};
constexpr QkvLayout kQkv8{qkv_rope_kv8_binding::kQueries,
                          qkv_rope_kv8_binding::kKCache,
                          qkv_rope_kv8_binding::kVCache,
                          qkv_rope_kv8_binding::kKScales,
                          qkv_rope_kv8_binding::kVScales,
                          qkv_rope_kv8_binding::kLimit,
                          true};

base::Result<void> prepare_qkv(const DispatchCall& call, KernelPlan& plan, const QkvLayout& l) {
  auto start = read_u32(call, qkv_rope_binding::kStart);
  if (!start) return std::unexpected(start.error());
  auto rows = read_u32(call, qkv_rope_binding::kRows);
  if (!rows) return std::unexpected(rows.error());
  auto limit = read_u32(call, l.limit);
  if (!limit) return std::unexpected(limit.error());
  // The sum is taken in 64 bits: start 4294967295 plus 1 row would wrap to 0 in 32 bits and pass.
  // The check also bounds every cache position that the kernel writes, since it does no range test
  // of its own.
  if (uint64_t(*start) + *rows > *limit)
    return invalid("positions " + std::to_string(*start) + "+" + std::to_string(*rows) +
                   " pass the cache limit " + std::to_string(*limit));
  if (auto ok = need(call, qkv_rope_binding::kQkv, uint64_t(*rows) * kDecoderQkvWidth * kHalfBytes);
      !ok)
    return ok;
  if (auto ok = need(call, qkv_rope_binding::kQNorm, kDecoderHeadWidth * kHalfBytes); !ok)
    return ok;
  if (auto ok = need(call, qkv_rope_binding::kKNorm, kDecoderHeadWidth * kHalfBytes); !ok)
    return ok;
  if (auto ok = need(call, l.queries, uint64_t(*rows) * kDecoderQueryWidth * kHalfBytes, true); !ok)
    return ok;
  // An 8-bit code takes one byte where fp16 takes two. The caches must hold the whole limit here,
  // even though this call writes only positions start to start + rows - 1.
  uint64_t cache_element = l.int8 ? 1 : kHalfBytes;
  for (uint32_t index : {l.k_cache, l.v_cache}) {
    if (auto ok = need(call, index, uint64_t(*limit) * kDecoderKvWidth * cache_element, true); !ok)
      return ok;
  }
  if (l.int8) {
    for (uint32_t index : {l.k_scales, l.v_scales}) {
      if (auto ok = need(call, index, uint64_t(*limit) * kKvScaleBytesPerPosition, true); !ok)
        return ok;
    }
  }
  plan.start = *start;
  plan.rows = *rows;
  plan.limit = *limit;
  plan.items = *rows;
  return {};
}

base::Result<void> prepare_qkv16(const DispatchCall& call, KernelPlan& plan) {
  return prepare_qkv(call, plan, kQkv16);
}
base::Result<void> prepare_qkv8(const DispatchCall& call, KernelPlan& plan) {
  return prepare_qkv(call, plan, kQkv8);
}

// RMS-normalises one head with `weight`, then rotates pairs (i, i + 64) by position angles.
void norm_and_rotate(const uint8_t* src, size_t first, const uint8_t* weight, const double* cosines,
                     const double* sines, float* head) {
  double squares = 0.0;
  for (size_t d = 0; d < kDecoderHeadWidth; ++d) {
    double x = load_half(src, first + d);
    squares += x * x;
  }
  // The sum of squares has to be complete before any value can be scaled, hence a second pass over
  // the head. The learned weight is applied after the normalisation, one factor per value.
  double inverse = 1.0 / std::sqrt(squares / kDecoderHeadWidth + kRmsNormEpsilon);
  double normed[kDecoderHeadWidth];
  for (size_t d = 0; d < kDecoderHeadWidth; ++d)
    normed[d] = load_half(src, first + d) * inverse * load_half(weight, d);
  for (size_t i = 0; i < kHalfHead; ++i) {
    double x1 = normed[i], x2 = normed[i + kHalfHead];
    // A plane rotation of (x1, x2): it keeps the length of the pair, and at position 0 the angle
    // is 0 and the pair passes unchanged. Both outputs need both inputs, so the normalised values
    // are kept apart from `head`.
    head[i] = float(x1 * cosines[i] - x2 * sines[i]);
    head[i + kHalfHead] = float(x2 * cosines[i] + x1 * sines[i]);
  }
}

// Symmetric 8-bit codes with one fp16 scale (largest magnitude / 127) per head.
void store_int8_head(const float* head, uint8_t* codes, size_t first, uint8_t* scales,
                     size_t scale_index) {
  float top = 0.0f;
  for (size_t d = 0; d < kDecoderHeadWidth; ++d) top = std::max(top, std::fabs(head[d]));
  // The scale is rounded to fp16 first and read back before it is used, so the codes are made
  // against the very scale a reader will multiply by. A largest magnitude of 63.5 gives scale 0.5;
  // a value of -10.2 becomes code -20 and reads back as -10.
  half_bits scale_bits = float_to_half(top / kInt8Max);
  std::memcpy(scales + scale_index * kHalfBytes, &scale_bits, kHalfBytes);
  float scale = half_to_float(scale_bits);
  for (size_t d = 0; d < kDecoderHeadWidth; ++d) {
    // A head of zeros, or one so small that its scale rounds to zero in fp16, would divide by zero
    // here. Its codes are all 0 instead.
    float q = scale > 0.0f ? std::nearbyint(head[d] / scale) : 0.0f;
    // Rounding the scale down to fp16 can push the largest quotient above 127, and the clamp keeps
    // it inside the signed byte. Code -128 is never used.
    q = std::clamp(q, -kInt8Max, kInt8Max);
    codes[first + d] = static_cast<uint8_t>(static_cast<int8_t>(q));
  }
}

template <bool kInt8>
void qkv_generic(KernelPlan& plan, size_t begin, size_t end) {
  const QkvLayout& l = kInt8 ? kQkv8 : kQkv16;
  const uint8_t* qkv = plan.b[qkv_rope_binding::kQkv].data;
  const uint8_t* q_norm = plan.b[qkv_rope_binding::kQNorm].data;
  const uint8_t* k_norm = plan.b[qkv_rope_binding::kKNorm].data;
  uint8_t* queries = plan.b[l.queries].data;
  uint8_t* k_cache = plan.b[l.k_cache].data;
  uint8_t* v_cache = plan.b[l.v_cache].data;
  double cosines[kHalfHead], sines[kHalfHead];
  float head[kDecoderHeadWidth];
  for (size_t r = begin; r < end; ++r) {
    // Angles and cache rows follow the absolute position, not the row within this call, so a
    // sequence fed in several calls gets the same rotation as one fed at once.
    size_t position = size_t(plan.start) + r;
    for (size_t i = 0; i < kHalfHead; ++i) {
      // Speeds fall from 1 radian per position at i = 0 by powers of the base. At i = 32 the
      // exponent is -64 / 128 = -0.5, giving 0.001, so position 1000 turns that pair by 1 radian.
      // The table is computed once per row and serves all query and key heads.
      double angle = double(position) * std::pow(kRopeBase, -2.0 * double(i) / kDecoderHeadWidth);
      cosines[i] = std::cos(angle);
      sines[i] = std::sin(angle);
    }
    size_t row = r * kDecoderQkvWidth;
    for (size_t h = 0; h < kDecoderQueryHeads; ++h) {
      norm_and_rotate(qkv, row + h * kDecoderHeadWidth, q_norm, cosines, sines, head);
      for (size_t d = 0; d < kDecoderHeadWidth; ++d)
        store_half(queries, r * kDecoderQueryWidth + h * kDecoderHeadWidth + d, head[d]);
    }
    for (size_t h = 0; h < kDecoderKvHeads; ++h) {
      size_t cache_first = position * kDecoderKvWidth + h * kDecoderHeadWidth;
      norm_and_rotate(qkv, row + kDecoderQueryWidth + h * kDecoderHeadWidth, k_norm, cosines, sines,
                      head);
      // Values are copied as they are: only queries and keys are normalised and rotated, since
      // position matters just for the dot products.
      float value[kDecoderHeadWidth];
      size_t v_first = row + kDecoderQueryWidth + kDecoderKvWidth + h * kDecoderHeadWidth;
      for (size_t d = 0; d < kDecoderHeadWidth; ++d) value[d] = load_half(qkv, v_first + d);
      if constexpr (kInt8) {
        // Key and value scales share this index but live in separate buffers. Position 3, head 2
        // uses scale 3 * 8 + 2 = 26, the same formula cache_value reads with.
        size_t scale_index = position * kDecoderKvHeads + h;
        store_int8_head(head, k_cache, cache_first, plan.b[l.k_scales].data, scale_index);
        store_int8_head(value, v_cache, cache_first, plan.b[l.v_scales].data, scale_index);
      } else {
        for (size_t d = 0; d < kDecoderHeadWidth; ++d) {
          store_half(k_cache, cache_first + d, head[d]);
          store_half(v_cache, cache_first + d, value[d]);
        }
      }
    }
  }
}

// ---- qwen_decoder_gqa_sdpa(_kv8): items are (row, query head), or (row, key/value head) ----

struct SdpaLayout {
  uint32_t k_scales, v_scales, out, start, rows, limit;
  bool int8;
};
constexpr SdpaLayout kSdpa16{0,
                             0,
                             decoder_sdpa_binding::kOut,
                             decoder_sdpa_binding::kStart,
                             decoder_sdpa_binding::kRows,
                             decoder_sdpa_binding::kLimit,
                             false};
constexpr SdpaLayout kSdpa8{decoder_sdpa_kv8_binding::kKScales,
                            decoder_sdpa_kv8_binding::kVScales,
                            decoder_sdpa_kv8_binding::kOut,
                            decoder_sdpa_kv8_binding::kStart,
                            decoder_sdpa_kv8_binding::kRows,
                            decoder_sdpa_kv8_binding::kLimit,
                            true};

base::Result<void> prepare_sdpa(const DispatchCall& call, KernelPlan& plan, const SdpaLayout& l) {
  auto start = read_u32(call, l.start);
  if (!start) return std::unexpected(start.error());
  auto rows = read_u32(call, l.rows);
  if (!rows) return std::unexpected(rows.error());
  auto limit = read_u32(call, l.limit);
  if (!limit) return std::unexpected(limit.error());
  if (uint64_t(*start) + *rows > *limit)
    return invalid("positions " + std::to_string(*start) + "+" + std::to_string(*rows) +
                   " pass the cache limit " + std::to_string(*limit));
  uint64_t row_bytes = kDecoderQueryWidth * kHalfBytes;
  if (auto ok = need(call, decoder_sdpa_binding::kQueries, *rows * row_bytes); !ok) return ok;
  // Attention only reads positions up to the last row's own, so the caches are checked for start +
  // rows positions and not for the whole limit.
  uint64_t positions = uint64_t(*start) + *rows;
  uint64_t cache_element = l.int8 ? 1 : kHalfBytes;
  for (uint32_t index : {decoder_sdpa_binding::kKCache, decoder_sdpa_binding::kVCache}) {
    if (auto ok = need(call, index, positions * kDecoderKvWidth * cache_element); !ok) return ok;
  }
  if (l.int8) {
    for (uint32_t index : {l.k_scales, l.v_scales}) {
      if (auto ok = need(call, index, positions * kKvScaleBytesPerPosition); !ok) return ok;
    }
  }
  if (auto ok = need(call, l.out, *rows * row_bytes, true); !ok) return ok;
  plan.start = *start;
  plan.rows = *rows;
  plan.limit = *limit;
  // The fast twins attend the query heads of one key/value head together, reading its cache
  // once; the plain twin keeps one item per query head.
  bool fast = plan.tier != SimdTier::kGeneric;
  // For 4 rows this gives 32 items on the fast path and 64 on the plain one. The kernel that runs
  // must divide by the same head count, so the choice here has to agree with the twin picked for
  // the tier.
  plan.items = size_t(*rows) * (fast ? kDecoderKvHeads : kDecoderQueryHeads);
  // One row keeps only a few threads busy: split its positions into blocks. With AVX-512 an
  // item is a block over every key/value head, else one (key/value head, block); either way
  // a slot per (key/value head, block).
  if (fast && *rows == 1 && positions > kSdpaSplitPositions) {
    bool wide = plan.tier >= SimdTier::kAvx512;
    if (wide) plan.block_positions = sdpa_block_positions(positions, plan.threads);
    size_t block = wide ? plan.block_positions : kSdpaSplitPositions;
    // Rounded up so that a short last block is counted: 1000 positions in blocks of 256 give 4
    // chunks, the last with 232 positions.
    plan.chunks = uint32_t((positions + block - 1) / block);
    plan.pre_items = wide ? plan.chunks : size_t(kDecoderKvHeads) * plan.chunks;
    // Each slot has a single writer in the first pass, so blocks need no locking. The main pass
    // then merges all slots of a key/value head, and must start only after every block is done.
    plan.scratch.resize(size_t(kDecoderKvHeads) * plan.chunks * kSdpaSplitFloats);
    // Tells the main pass to merge the scratch slots instead of reading the cache itself.
    plan.fast = true;
  }
  return {};
}

base::Result<void> prepare_sdpa16(const DispatchCall& call, KernelPlan& plan) {
  return prepare_sdpa(call, plan, kSdpa16);
}
base::Result<void> prepare_sdpa8(const DispatchCall& call, KernelPlan& plan) {
  return prepare_sdpa(call, plan, kSdpa8);
}

template <bool kInt8>
float cache_value(const uint8_t* cache, const uint8_t* scales, size_t position, size_t kv_head,
                  size_t d) {
  // Position 3, head 2, value 5 is element 3 * 1024 + 2 * 128 + 5 = 3333, the same layout
  // qkv_generic writes.
  size_t at = position * kDecoderKvWidth + kv_head * kDecoderHeadWidth + d;
  if constexpr (kInt8) {
    float scale = load_half(scales, position * kDecoderKvHeads + kv_head);
    return float(static_cast<int8_t>(cache[at])) * scale;
  } else {
    (void)scales;
    return load_half(cache, at);
  }
}

template <bool kInt8>
void sdpa_generic(KernelPlan& plan, size_t begin, size_t end) {
  const SdpaLayout& l = kInt8 ? kSdpa8 : kSdpa16;
  const uint8_t* queries = plan.b[decoder_sdpa_binding::kQueries].data;
  const uint8_t* k_cache = plan.b[decoder_sdpa_binding::kKCache].data;
  const uint8_t* v_cache = plan.b[decoder_sdpa_binding::kVCache].data;
  const uint8_t* k_scales = kInt8 ? plan.b[l.k_scales].data : nullptr;
  const uint8_t* v_scales = kInt8 ? plan.b[l.v_scales].data : nullptr;
  uint8_t* out = plan.b[l.out].data;
  const double scale = 1.0 / std::sqrt(double(kDecoderHeadWidth));
  constexpr size_t kQueriesPerKvHead = kDecoderQueryHeads / kDecoderKvHeads;
  // Sized for the last row, which sees the most positions; earlier rows use only the front of it.
  std::vector<double> scores(size_t(plan.start) + plan.rows);
  double acc[kDecoderHeadWidth];
  for (size_t item = begin; item < end; ++item) {
    size_t r = item / kDecoderQueryHeads, head = item % kDecoderQueryHeads;
    // Neighbouring query heads share one key/value head: with 16 and 8 heads, query heads 6 and 7
    // both read head 3.
    size_t kv_head = head / kQueriesPerKvHead;
    // Each row sees itself and what came before, never later rows, even though their keys may
    // already be in the cache. With start 100, row 2 attends to 103 positions, 0 to 102. Its own
    // key and value must therefore be in the cache before this runs.
    size_t count = size_t(plan.start) + r + 1;  // positions 0 .. start + r
    size_t q_first = r * kDecoderQueryWidth + head * kDecoderHeadWidth;
    for (size_t p = 0; p < count; ++p) {
      double dot = 0.0;
      for (size_t d = 0; d < kDecoderHeadWidth; ++d)
        dot += double(load_half(queries, q_first + d)) *
               cache_value<kInt8>(k_cache, k_scales, p, kv_head, d);
      scores[p] = dot * scale;
    }
    softmax_in_place(scores, count);
    std::fill(std::begin(acc), std::end(acc), 0.0);
    for (size_t p = 0; p < count; ++p)
      for (size_t d = 0; d < kDecoderHeadWidth; ++d)
        acc[d] += scores[p] * cache_value<kInt8>(v_cache, v_scales, p, kv_head, d);
    for (size_t d = 0; d < kDecoderHeadWidth; ++d) store_half(out, q_first + d, float(acc[d]));
  }
}

// The first pass of a split row: blocks over every key/value head where prepare chose them
// (AVX-512), else (key/value head, block) items.
template <bool kInt8>
void sdpa_split_pass(KernelPlan& plan, size_t begin, size_t end) {
  // prepare_sdpa sets a block size only for the AVX-512 form, so a nonzero value also tells how
  // the items are numbered. Mixing the two would read the item number as the wrong thing.
  if (plan.block_positions != 0)
    (kInt8 ? decoder_sdpa_kv8_row_blocks_avx512 : decoder_sdpa_row_blocks_avx512)(plan, begin, end);
  else
    (kInt8 ? decoder_sdpa_kv8_blocks_avx2 : decoder_sdpa_blocks_avx2)(plan, begin, end);
}

// Each entry pairs a prepare step with the kernels that rely on its checks and item numbering. The
// slot after the plain kernel is the first pass, null where the work has none. Both encoder widths
// share their kernels because the width travels in the plan.
const KernelEntry kEntries[] = {
    {KernelId::kEncoderMhaSdpa, kernel_name(KernelId::kEncoderMhaSdpa), SplitKind::kRowsTimesHeads,
     prepare_encoder_sdpa_1024, encoder_sdpa_generic, nullptr, encoder_sdpa_avx2},
    {KernelId::kEncoderMhaSdpa896, kernel_name(KernelId::kEncoderMhaSdpa896),
     SplitKind::kRowsTimesHeads, prepare_encoder_sdpa_896, encoder_sdpa_generic, nullptr,
     encoder_sdpa_avx2},
    {KernelId::kFusedQkvNormRope, kernel_name(KernelId::kFusedQkvNormRope), SplitKind::kRows,
     prepare_qkv16, qkv_generic<false>, nullptr, qkv16_avx2},
    {KernelId::kFusedQkvNormRopeKv8, kernel_name(KernelId::kFusedQkvNormRopeKv8), SplitKind::kRows,
     prepare_qkv8, qkv_generic<true>, nullptr, qkv8_avx2},
    {KernelId::kDecoderGqaSdpa, kernel_name(KernelId::kDecoderGqaSdpa), SplitKind::kRowsTimesHeads,
     prepare_sdpa16, sdpa_generic<false>, sdpa_split_pass<false>, decoder_sdpa_avx2},
    {KernelId::kDecoderGqaSdpaKv8, kernel_name(KernelId::kDecoderGqaSdpaKv8),
     SplitKind::kRowsTimesHeads, prepare_sdpa8, sdpa_generic<true>, sdpa_split_pass<true>,
     decoder_sdpa_kv8_avx2},
};

}  // namespace
}  // namespace platform::compute::kernels

namespace platform::compute {
// The table has static storage, so the returned pointer stays valid and the caller frees nothing.
// `count` is written without a test and must not be null.
const KernelEntry* attention_kernel_entries(size_t* count) {
  *count = std::size(kernels::kEntries);
  return kernels::kEntries;
}
}  // namespace platform::compute
