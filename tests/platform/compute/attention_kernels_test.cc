// Attention kernels against the numpy reference: the encoder's windowed attention, the fused
// q/k norm, rotary embedding and cache write (16-bit and 8-bit cache), and the decoder's
// grouped-query attention over the cache.
#include <gtest/gtest.h>

#include "platform/compute/kernel_ids.h"
#include "tests/platform/compute/kernel_harness.h"

namespace compute_test {
namespace {

using pc::kDecoderHeadWidth;
using pc::kDecoderKvHeads;
using pc::kDecoderKvWidth;
using pc::kDecoderQkvWidth;
using pc::kDecoderQueryWidth;

// ---- encoder ----

struct EncoderCase {
  const char* kernel;
  // The width must be the one the named kernel is built for, and the window is counted in rows.
  uint32_t width, rows, window;
  TierMode tier;
  // Test names must be unique within a suite. The width is left out, so two cases that differ in
  // width alone would need different kernel names.
  std::string name() const {
    return std::string(kernel) + "_rows" + std::to_string(rows) + "_window" +
           std::to_string(window) + "_" + tier_mode_name(tier);
  }
};

class EncoderAttention : public testing::TestWithParam<EncoderCase> {};

TEST_P(EncoderAttention, MatchesReference) {
  const EncoderCase& c = GetParam();
  // A named object, so that the tier stays in force until the test ends; a temporary would be gone
  // before the kernel runs.
  TierScope tier(c.tier);
  // The seed leaves the tier out, so each tier gets the same inputs for a given shape: 7 rows and
  // window 104 give 77 + 104 = 181.
  std::mt19937 rng(c.rows * 11 + c.window);
  size_t count = size_t(c.rows) * c.width;
  auto q = random_halves(rng, count, -2.0f, 2.0f), k = random_halves(rng, count, -2.0f, 2.0f),
       v = random_halves(rng, count, -1.0f, 1.0f);
  auto q_b = buffer_of(q), k_b = buffer_of(k), v_b = buffer_of(v);
  // Sizes are in bytes, two for each 16-bit value.
  auto out_b = GuardedBuffer::make(count * 2);
  // The dispatch covers one group for each pair of head and row, so the head count has to follow
  // from the width.
  uint32_t heads = c.width / pc::kEncoderHeadWidth;
  std::string error = run_kernel(c.kernel,
                                 [&](pc::ComputeEncoder& e) {
                                   e.set_buffer(q_b.buffer, 0, pc::encoder_sdpa_binding::kQ);
                                   e.set_buffer(k_b.buffer, 0, pc::encoder_sdpa_binding::kK);
                                   e.set_buffer(v_b.buffer, 0, pc::encoder_sdpa_binding::kV);
                                   e.set_buffer(out_b.buffer, 0, pc::encoder_sdpa_binding::kOut);
                                   e.set_value(c.rows, pc::encoder_sdpa_binding::kRows);
                                   e.set_value(c.window, pc::encoder_sdpa_binding::kWindow);
                                 },
                                 {1, heads, c.rows}, {32, 1, 1});
  ASSERT_EQ(error, "");
  Reference ref("attention");
  // The arrays go over flat, and the reference needs rows, window and width to restore their
  // shape.
  ref.params() = {{"kind", "encoder"}, {"rows", c.rows}, {"window", c.window}, {"width", c.width}};
  ref.add("q", npy_halves(q, {int64_t(count)}));
  ref.add("k", npy_halves(k, {int64_t(count)}));
  ref.add("v", npy_halves(v, {int64_t(count)}));
  ASSERT_TRUE(ref.run());
  // 1/1024 is the step between neighbouring fp16 values just above 1.
  EXPECT_TRUE(halves_match(read_halves(out_b, count), ref.expected("out"),
                           Tolerance{1.0 / 1024, 1e-6, "fp16 rounding of the weighted sum"}));
  // The comparison above reads count values and no further, so a write beyond them would show only
  // here.
  EXPECT_TRUE(out_b.guard_intact("out"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EncoderAttention, testing::ValuesIn([] {
                           std::vector<EncoderCase> cases;
                           for (TierMode tier : kAllTierModes) {
                             // 7 rows under a window of 104: a single window that is not full.
                             cases.push_back({"qwen_encoder_mha_sdpa", 1024, 7, 104, tier});
                             // 11 rows in windows of 4 split as 4, 4 and 3, so a short window
                             // follows full ones.
                             cases.push_back({"qwen_encoder_mha_sdpa", 1024, 11, 4, tier});
                             // Two full windows and a partial third, as a chunked utterance gives.
                             cases.push_back({"qwen_encoder_mha_sdpa", 1024, 230, 104, tier});
                             // 9 rows in windows of 3 leave no remainder, and the next case is a
                             // single row, the smallest input.
                             cases.push_back({"qwen_encoder_mha_sdpa_896", 896, 9, 3, tier});
                             cases.push_back({"qwen_encoder_mha_sdpa_896", 896, 1, 104, tier});
                           }
                           return cases;
                         }()),
                         [](const auto& info) { return info.param.name(); });

// Asks the 896-wide kernel for 16 heads and expects the dispatch to be refused with a message that
// mentions heads.
TEST(EncoderAttention, HeadsMustFillTheWidth) {
  // 65536 bytes are far more than the 2 * 896 * 2 = 3584 that two rows need, so the refusal cannot
  // come from a short buffer. One buffer can serve the four slots because no result is looked at.
  auto big = GuardedBuffer::make(1 << 16);
  std::string error = run_kernel("qwen_encoder_mha_sdpa_896",
                                 [&](pc::ComputeEncoder& e) {
                                   for (uint32_t i = 0; i < 4; ++i) e.set_buffer(big.buffer, 0, i);
                                   e.set_value(uint32_t{2}, 4);
                                   e.set_value(uint32_t{104}, 5);
                                 },
                                 {1, 16, 2}, {32, 1, 1});
  EXPECT_NE(error.find("heads"), std::string::npos) << error;
}

// ---- fused q/k norm, rotary embedding, cache write ----

struct QkvCase {
  // Picks the kernel, the cache's element type and whether scale buffers take part.
  bool int8;
  // The rows take positions start to start + rows - 1, which must lie below limit, the number of
  // positions the caches hold.
  uint32_t start, rows, limit;
  TierMode tier;
  std::string name() const {
    return std::string(int8 ? "kv8" : "kv16") + "_start" + std::to_string(start) + "_rows" +
           std::to_string(rows) + "_limit" + std::to_string(limit) + "_" + tier_mode_name(tier);
  }
};

class FusedQkvNormRope : public testing::TestWithParam<QkvCase> {};

// One layer's dispatch of case `c`, checked against the reference; `layer` varies the inputs.
void check_fused_qkv(const QkvCase& c, uint32_t layer) {
  // Both layers run inside one test, so a failure message needs the layer to tell them apart.
  SCOPED_TRACE("layer " + std::to_string(layer));
  // The tier is not part of the seed, so tiers see equal inputs, while the layer shifts it: start
  // 5, 1 row, 8-bit and layer 1 give 25 + 1 + 100 + 1000 = 1126.
  std::mt19937 rng(c.start * 5 + c.rows + (c.int8 ? 100 : 0) + layer * 1000);
  auto qkv = random_halves(rng, size_t(c.rows) * kDecoderQkvWidth, -3.0f, 3.0f);
  auto q_norm = random_halves(rng, kDecoderHeadWidth, 0.5f, 1.5f);
  auto k_norm = random_halves(rng, kDecoderHeadWidth, 0.5f, 1.5f);
  // Sized by the limit and not by the rows, because the whole cache is compared afterwards. The
  // 8-bit form adds one scale for each head at each position.
  size_t cache_values = size_t(c.limit) * kDecoderKvWidth;
  size_t scale_values = size_t(c.limit) * kDecoderKvHeads;
  auto qkv_b = buffer_of(qkv), qn_b = buffer_of(q_norm), kn_b = buffer_of(k_norm);
  auto queries_b = GuardedBuffer::make(size_t(c.rows) * kDecoderQueryWidth * 2);
  // Caches start with noise so that positions outside the rows are seen to stay.
  std::vector<pc::half_bits> k16 = random_halves(rng, cache_values, -1, 1),
                             v16 = random_halves(rng, cache_values, -1, 1);
  std::vector<uint8_t> k8 = random_bytes(rng, cache_values), v8 = random_bytes(rng, cache_values);
  auto ks = random_halves(rng, scale_values, 0.001f, 0.01f),
       vs = random_halves(rng, scale_values, 0.001f, 0.01f);
  // The host arrays are used again after the run as the reference's initial caches, so they must
  // still hold the values from before the dispatch.
  GuardedBuffer k_b = c.int8 ? buffer_of(k8) : buffer_of(k16);
  GuardedBuffer v_b = c.int8 ? buffer_of(v8) : buffer_of(v16);
  auto ks_b = buffer_of(ks), vs_b = buffer_of(vs);
  std::string error = run_kernel(
      c.int8 ? "korv_infinity_fused_qkv_norm_rope_kv8" : "korv_infinity_fused_qkv_norm_rope",
      [&](pc::ComputeEncoder& e) {
        e.set_buffer(qkv_b.buffer, 0, pc::qkv_rope_binding::kQkv);
        e.set_buffer(qn_b.buffer, 0, pc::qkv_rope_binding::kQNorm);
        e.set_buffer(kn_b.buffer, 0, pc::qkv_rope_binding::kKNorm);
        e.set_value(c.start, pc::qkv_rope_binding::kStart);
        e.set_value(c.rows, pc::qkv_rope_binding::kRows);
        e.set_buffer(queries_b.buffer, 0, pc::qkv_rope_binding::kQueries);
        e.set_buffer(k_b.buffer, 0, pc::qkv_rope_binding::kKCache);
        e.set_buffer(v_b.buffer, 0, pc::qkv_rope_binding::kVCache);
        // The 8-bit form adds two scale buffers and has a limit slot of its own; the slots set
        // above are shared by both forms.
        if (c.int8) {
          e.set_buffer(ks_b.buffer, 0, pc::qkv_rope_kv8_binding::kKScales);
          e.set_buffer(vs_b.buffer, 0, pc::qkv_rope_kv8_binding::kVScales);
          e.set_value(c.limit, pc::qkv_rope_kv8_binding::kLimit);
        } else {
          e.set_value(c.limit, pc::qkv_rope_binding::kLimit);
        }
      },
      {1, 24, c.rows}, {32, 1, 1});
  ASSERT_EQ(error, "");
  Reference ref("attention");
  ref.params() = {
      {"kind", "qkv"}, {"start", c.start}, {"rows", c.rows}, {"limit", c.limit}, {"int8", c.int8}};
  ref.add("qkv", npy_halves(qkv, {int64_t(qkv.size())}));
  ref.add("q_norm", npy_halves(q_norm, {int64_t(kDecoderHeadWidth)}));
  ref.add("k_norm", npy_halves(k_norm, {int64_t(kDecoderHeadWidth)}));
  // The reference starts from the same noise as the kernel, so its expected caches also hold the
  // untouched positions, and a kernel write outside the rows shows up as a mismatch.
  if (c.int8) {
    ref.add("k_initial", npy_bytes(k8, {int64_t(cache_values)}, true));
    ref.add("v_initial", npy_bytes(v8, {int64_t(cache_values)}, true));
    ref.add("k_scales_initial", npy_halves(ks, {int64_t(scale_values)}));
    ref.add("v_scales_initial", npy_halves(vs, {int64_t(scale_values)}));
  } else {
    ref.add("k_initial", npy_halves(k16, {int64_t(cache_values)}));
    ref.add("v_initial", npy_halves(v16, {int64_t(cache_values)}));
  }
  ASSERT_TRUE(ref.run());
  // The absolute part, 1e-5, is ten times that of the attention tests in this file.
  Tolerance rotated{1.0 / 1024, 1e-5, "fp16 rounding of normed, rotated values"};
  EXPECT_TRUE(halves_match(read_halves(queries_b, size_t(c.rows) * kDecoderQueryWidth),
                           ref.expected("queries"), rotated));
  if (c.int8) {
    // Widens the stored bytes as signed codes: 0xFF becomes -1 and not 255.
    auto codes = [&](const GuardedBuffer& b) {
      std::vector<int32_t> out(cache_values);
      for (size_t i = 0; i < cache_values; ++i) out[i] = int8_t(b.data()[i]);
      return out;
    };
    // Codes sit on a rounding edge when x / scale is near k + 0.5: one step either way.
    EXPECT_TRUE(ints_match(codes(k_b), ref.expected("k_cache"), 1));
    EXPECT_TRUE(ints_match(codes(v_b), ref.expected("v_cache"), 1));
    // The scales are compared over the whole limit too, which covers those of positions that were
    // not written.
    EXPECT_TRUE(halves_match(read_halves(ks_b, scale_values), ref.expected("k_scales"), rotated));
    EXPECT_TRUE(halves_match(read_halves(vs_b, scale_values), ref.expected("v_scales"), rotated));
    // The 16-bit kernel is not given the scale buffers, so their guards matter in this branch
    // alone.
    EXPECT_TRUE(ks_b.guard_intact("k scales"));
    EXPECT_TRUE(vs_b.guard_intact("v scales"));
  } else {
    EXPECT_TRUE(halves_match(read_halves(k_b, cache_values), ref.expected("k_cache"), rotated));
    EXPECT_TRUE(halves_match(read_halves(v_b, cache_values), ref.expected("v_cache"), rotated));
  }
  EXPECT_TRUE(queries_b.guard_intact("queries"));
  EXPECT_TRUE(k_b.guard_intact("k cache"));
  EXPECT_TRUE(v_b.guard_intact("v cache"));
}

// Two layers of one step at the same positions, as the decoder runs them: the second must not
// reuse anything of the first but what depends on the position alone.
TEST_P(FusedQkvNormRope, MatchesReferenceAndWritesOnlyItsPositions) {
  const QkvCase& c = GetParam();
  TierScope tier(c.tier);
  // A fatal failure in the helper returns from the helper alone, so the second layer still runs
  // after the first one fails. Each call builds its own buffers, so a value carried over from the
  // first layer would not fit the second's inputs.
  for (uint32_t layer = 0; layer < 2; ++layer) check_fused_qkv(c, layer);
}

// Crosses both cache forms with the tier modes. The name holds all five fields of a case, so cases
// that differ in any of them get different names.
std::vector<QkvCase> qkv_cases() {
  std::vector<QkvCase> cases;
  for (bool int8 : {false, true}) {
    for (TierMode tier : kAllTierModes) {
      // Positions 0 to 2 of 8 are written, and 3 to 7 must keep their noise.
      cases.push_back({int8, 0, 3, 8, tier});
      // A single row in the middle, with noise to be kept on both sides of position 5.
      cases.push_back({int8, 5, 1, 8, tier});
      cases.push_back({int8, 509, 2, 512, tier});  // the last cache positions
      cases.push_back({int8, 120, 1, 512, tier});  // a decode step a few dozen tokens in
      cases.push_back({int8, 0, 37, 512, tier});   // a prefill, split across the pool
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, FusedQkvNormRope, testing::ValuesIn(qkv_cases()),
                         [](const auto& info) { return info.param.name(); });

// Two rows from 511 take positions 511 and 512. The second is one past a cache of 512, as 511 + 2
// = 513, so the kernel must refuse the dispatch and name the cache limit.
TEST(FusedQkvNormRope, PositionsPastTheLimitFail) {
  auto big = GuardedBuffer::make(1 << 20);
  std::string error = run_kernel("korv_infinity_fused_qkv_norm_rope",
                                 [&](pc::ComputeEncoder& e) {
                                   // These slots take the buffers, and start, rows and limit are
                                   // passed as values. One buffer stands in for all six, since the
                                   // test looks at the error and not at any output.
                                   for (uint32_t i : {0u, 1u, 2u, 5u, 6u, 7u})
                                     e.set_buffer(big.buffer, 0, i);
                                   e.set_value(uint32_t{511}, pc::qkv_rope_binding::kStart);
                                   e.set_value(uint32_t{2}, pc::qkv_rope_binding::kRows);
                                   e.set_value(uint32_t{512}, pc::qkv_rope_binding::kLimit);
                                 },
                                 {1, 24, 2}, {32, 1, 1});
  EXPECT_NE(error.find("cache limit"), std::string::npos) << error;
}

// ---- decoder attention over the cache ----

struct SdpaCase {
  bool int8;
  uint32_t start, rows;
  TierMode tier;
  // Placed last with a default, so that the shorter initialisers below get 512. It must be at
  // least start + rows, and it is missing from the name, so two cases that differ only here would
  // clash.
  uint32_t limit = 512;  // positions the caches hold
  std::string name() const {
    return std::string(int8 ? "kv8" : "kv16") + "_start" + std::to_string(start) + "_rows" +
           std::to_string(rows) + "_" + tier_mode_name(tier);
  }
};

class DecoderAttention : public testing::TestWithParam<SdpaCase> {};

// Fills the caches with random values for the whole limit and not just up to the rows, so a kernel
// that attends too far mixes in values that the reference leaves out.
TEST_P(DecoderAttention, MatchesReference) {
  const SdpaCase& c = GetParam();
  TierScope tier(c.tier);
  const uint32_t limit = c.limit;
  // The form and the position change the inputs but the tier does not: start 37, 1 row and 8-bit
  // give 111 + 1 + 7 = 119.
  std::mt19937 rng(c.start * 3 + c.rows + (c.int8 ? 7 : 0));
  size_t cache_values = size_t(limit) * kDecoderKvWidth, scale_values = limit * kDecoderKvHeads;
  auto queries = random_halves(rng, size_t(c.rows) * kDecoderQueryWidth, -1.0f, 1.0f);
  auto k16 = random_halves(rng, cache_values, -1, 1), v16 = random_halves(rng, cache_values, -1, 1);
  auto k8 = random_bytes(rng, cache_values), v8 = random_bytes(rng, cache_values);
  // A code times its scale gives the cached value, so the byte 0x80, read as -128, stands for
  // -2.56 at a scale of 0.02.
  auto ks = random_halves(rng, scale_values, 0.002f, 0.02f),
       vs = random_halves(rng, scale_values, 0.002f, 0.02f);
  auto q_b = buffer_of(queries);
  GuardedBuffer k_b = c.int8 ? buffer_of(k8) : buffer_of(k16);
  GuardedBuffer v_b = c.int8 ? buffer_of(v8) : buffer_of(v16);
  auto ks_b = buffer_of(ks), vs_b = buffer_of(vs);
  auto out_b = GuardedBuffer::make(size_t(c.rows) * kDecoderQueryWidth * 2);
  std::string error =
      run_kernel(c.int8 ? "qwen_decoder_gqa_sdpa_kv8" : "qwen_decoder_gqa_sdpa",
                 [&](pc::ComputeEncoder& e) {
                   e.set_buffer(q_b.buffer, 0, pc::decoder_sdpa_binding::kQueries);
                   e.set_buffer(k_b.buffer, 0, pc::decoder_sdpa_binding::kKCache);
                   e.set_buffer(v_b.buffer, 0, pc::decoder_sdpa_binding::kVCache);
                   // The two forms share the slots of the queries and caches alone. The scales
                   // come with different numbering for the rest, so out, start, rows and limit
                   // must be set through the binding names of the form in use.
                   if (c.int8) {
                     e.set_buffer(ks_b.buffer, 0, pc::decoder_sdpa_kv8_binding::kKScales);
                     e.set_buffer(vs_b.buffer, 0, pc::decoder_sdpa_kv8_binding::kVScales);
                     e.set_buffer(out_b.buffer, 0, pc::decoder_sdpa_kv8_binding::kOut);
                     e.set_value(c.start, pc::decoder_sdpa_kv8_binding::kStart);
                     e.set_value(c.rows, pc::decoder_sdpa_kv8_binding::kRows);
                     e.set_value(limit, pc::decoder_sdpa_kv8_binding::kLimit);
                   } else {
                     e.set_buffer(out_b.buffer, 0, pc::decoder_sdpa_binding::kOut);
                     e.set_value(c.start, pc::decoder_sdpa_binding::kStart);
                     e.set_value(c.rows, pc::decoder_sdpa_binding::kRows);
                     e.set_value(limit, pc::decoder_sdpa_binding::kLimit);
                   }
                 },
                 {1, 16, c.rows}, {32, 1, 1});
  ASSERT_EQ(error, "");
  Reference ref("attention");
  // The limit is not passed on as a parameter; it reaches the reference only through the length of
  // the cache arrays.
  ref.params() = {{"kind", "decoder"}, {"start", c.start}, {"rows", c.rows}, {"int8", c.int8}};
  ref.add("queries", npy_halves(queries, {int64_t(queries.size())}));
  if (c.int8) {
    ref.add("k_cache", npy_bytes(k8, {int64_t(cache_values)}, true));
    ref.add("v_cache", npy_bytes(v8, {int64_t(cache_values)}, true));
    ref.add("k_scales", npy_halves(ks, {int64_t(scale_values)}));
    ref.add("v_scales", npy_halves(vs, {int64_t(scale_values)}));
  } else {
    ref.add("k_cache", npy_halves(k16, {int64_t(cache_values)}));
    ref.add("v_cache", npy_halves(v16, {int64_t(cache_values)}));
  }
  ASSERT_TRUE(ref.run());
  // The output has the shape of the queries, so their size gives the number of values to read.
  EXPECT_TRUE(halves_match(read_halves(out_b, queries.size()), ref.expected("out"),
                           Tolerance{1.0 / 1024, 1e-6, "fp16 rounding of the weighted sum"}));
  EXPECT_TRUE(out_b.guard_intact("out"));
}

// A single row at position start attends over start + 1 positions, which is what the starts below
// are chosen by: 63 gives 64 and 64 gives 65.
std::vector<SdpaCase> sdpa_cases() {
  std::vector<SdpaCase> cases;
  for (bool int8 : {false, true}) {
    for (TierMode tier : kAllTierModes) {
      cases.push_back({int8, 0, 4, tier});
      cases.push_back({int8, 37, 1, tier});
      cases.push_back({int8, 63, 1, tier});   // one whole block of positions
      cases.push_back({int8, 64, 1, tier});   // a second block of one position
      cases.push_back({int8, 510, 1, tier});  // attends over 511 positions
      cases.push_back({int8, 0, 1, tier});    // one position, never split
      // Split rows: with AVX-512 blocks over all heads, one per pool thread, of 16 to 64
      // positions; last blocks of one and of a few positions, whole blocks of 64.
      cases.push_back({int8, 128, 1, tier});
      // 201 positions are three blocks of 64 and a last one of 9.
      cases.push_back({int8, 200, 1, tier});
      // From here the default limit of 512 would be too small: 1024 positions make 16 blocks of
      // 64.
      cases.push_back({int8, 1023, 1, tier, 2048});
      // 1501 positions are 23 blocks of 64 and a last one of 29.
      cases.push_back({int8, 1500, 1, tier, 2048});
      // Fills the cache to its end: 2047 + 1 = 2048, the largest start this limit admits for one
      // row.
      cases.push_back({int8, 2047, 1, tier, 2048});
      // Several rows in one dispatch, at positions 20 to 25, on top of 20 positions that are
      // already cached.
      cases.push_back({int8, 20, 6, tier});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, DecoderAttention, testing::ValuesIn(sdpa_cases()),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace compute_test
