// Quantised products against the numpy reference: every bit width, group sizes, bias, the
// three output modes, the vector and the tiled kernel, NaN in an input row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "platform/compute/cpu_features.h"
#include "platform/compute/kernel_ids.h"
#include "platform/compute/kernels/fast_variants.h"
#include "platform/compute/kernels/kernel_table.h"
#include "tests/platform/compute/kernel_harness.h"

namespace compute_test {
namespace {

struct ProductCase {
  const char* kernel;
  uint32_t k, n, m, bits, group;
  bool bias;
  pc::ProductMode mode;
  bool nan_in_row0;
  TierMode tier;
  std::string name() const {
    const char* modes[] = {"store", "gelu", "add"};
    return std::string(kernel) + "_k" + std::to_string(k) + "_n" + std::to_string(n) + "_m" +
           std::to_string(m) + "_bits" + std::to_string(bits) + "_group" + std::to_string(group) +
           (bias ? "_bias_" : "_noBias_") + modes[static_cast<int>(mode)] +
           (nan_in_row0 ? "_nanRow0_" : "_") + tier_mode_name(tier);
  }
};

// How a case's data is shaped beyond the random defaults.
struct Shaping {
  std::function<float(size_t)> input_scale;  // scales input value i of each row
  std::function<bool(size_t)> weighted;      // false: group g of every weight row is zero
};

// The one-row integer variant (where it applies) rounds each input value by up to half a step
// of its group's scale (the group's largest magnitude / 32767), independently of the others. With
// weights of magnitude at most 1 (the data below), six standard deviations of the sum of those
// errors over the groups that carry weight bound the difference it adds.
double integer_input_bound(const ProductCase& c, const std::vector<pc::half_bits>& in,
                           const std::function<bool(size_t)>& weighted) {
  pc::ProductRecord record{c.k, c.n, c.m, c.bits, c.group, 0, 0};
  if (pc::generic_kernels_forced() ||
      !pc::kernels::int16_product_applies(record, pc::active_simd_tier()))
    return 0.0;
  double variance = 0.0;
  for (size_t g = 0; g < c.k / c.group; ++g) {
    if (weighted && !weighted(g)) continue;
    double largest = 0.0;
    for (size_t i = g * c.group; i < (g + 1) * c.group; ++i)
      largest = std::max(largest, std::fabs(double(pc::half_to_float(in[i]))));
    double step = largest / 32767.0;
    variance += double(c.group) * step * step / 12.0;
  }
  return 6.0 * std::sqrt(variance);
}

// Runs one case against the reference.
void expect_product_matches(const ProductCase& c, const Shaping& shaping = {}) {
  TierScope tier(c.tier);
  std::mt19937 rng(c.k * 7 + c.n * 3 + c.m + c.bits);
  size_t packed_bytes = size_t(c.n) * c.k * c.bits / 8;
  size_t groups = size_t(c.n) * (c.k / c.group);
  auto in = random_halves(rng, size_t(c.m) * c.k, -1.0f, 1.0f);
  if (shaping.input_scale) {
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = pc::float_to_half(pc::half_to_float(in[i]) * shaping.input_scale(i % c.k));
  }
  if (c.nan_in_row0) in[1] = pc::float_to_half(NAN);
  auto weight = random_bytes(rng, packed_bytes);
  float q_max = float((1u << c.bits) - 1);
  // Scales so that dequantised weights stay near [-0.5, 0.5] whatever the width.
  auto scales = random_halves(rng, groups, 0.2f / q_max, 1.0f / q_max);
  auto biases = random_halves(rng, groups, -0.5f, 0.0f);
  if (shaping.weighted) {
    for (size_t g = 0; g < groups; ++g) {
      if (shaping.weighted(g % (c.k / c.group))) continue;
      scales[g] = biases[g] = pc::float_to_half(0.0f);
    }
  }
  auto bias = random_halves(rng, c.n, -1.0f, 1.0f);
  auto initial = random_halves(rng, size_t(c.m) * c.n, -2.0f, 2.0f);
  // The weights end at an inaccessible page: no path may read past a row's last block.
  PageEndBuffer w_b = page_end_buffer_of(weight);
  auto in_b = buffer_of(in), s_b = buffer_of(scales), b_b = buffer_of(biases),
       bias_b = buffer_of(bias), out_b = buffer_of(initial);
  pc::ProductRecord record{
      c.k, c.n, c.m, c.bits, c.group, c.bias ? 1u : 0u, static_cast<uint32_t>(c.mode)};
  auto dummy = GuardedBuffer::make(256);
  std::string error = run_kernel(
      c.kernel,
      [&](pc::ComputeEncoder& e) {
        e.set_buffer(in_b.buffer, 0, pc::product_binding::kIn);
        e.set_buffer(w_b.buffer, w_b.offset, pc::product_binding::kWeight);
        e.set_buffer(s_b.buffer, 0, pc::product_binding::kScales);
        e.set_buffer(b_b.buffer, 0, pc::product_binding::kBiases);
        e.set_buffer(c.bias ? bias_b.buffer : dummy.buffer, 0, pc::product_binding::kBias);
        e.set_buffer(out_b.buffer, 0, pc::product_binding::kOut);
        e.set_value(record, pc::product_binding::kRecord);
      },
      {(c.n + 31) / 32, (c.m + 31) / 32, 1}, {32, 4, 1});
  ASSERT_EQ(error, "");
  Reference ref("product");
  ref.params() = {{"record", {c.k, c.n, c.m, c.bits, c.group, c.bias ? 1 : 0, int(c.mode)}}};
  ref.add("in", npy_halves(in, {int64_t(in.size())}));
  ref.add("weight", npy_bytes(weight, {int64_t(weight.size())}));
  ref.add("scales", npy_halves(scales, {int64_t(scales.size())}));
  ref.add("biases", npy_halves(biases, {int64_t(biases.size())}));
  ref.add("bias", npy_halves(bias, {int64_t(bias.size())}));
  ref.add("out_initial", npy_halves(initial, {int64_t(initial.size())}));
  ASSERT_TRUE(ref.run());
  // Sums of k terms cancel: besides the result's own rounding allow float32 rounding of the
  // dequantised weights, relative to the sum of magnitudes (about k / 4 here), and the
  // integer variant's rounding of the input.
  Tolerance tolerance{1.0 / 1024, c.k * 1e-7 + integer_input_bound(c, in, shaping.weighted),
                      "fp16 result rounding, float32 weights, integer input"};
  EXPECT_TRUE(halves_match(read_halves(out_b, initial.size()), ref.expected("out"), tolerance));
  EXPECT_TRUE(out_b.guard_intact("out"));
}

class ProductKernel : public testing::TestWithParam<ProductCase> {};

TEST_P(ProductKernel, MatchesReference) {
  expect_product_matches(GetParam());
}

// The one-row integer variant scales the input per group: groups a million times apart in size
// must each keep their precision. With every group weighted the large ones set the result; with
// weight only on the 0.001-sized groups those alone make it, and a scale shared with the larger
// groups would round them all to zero.
TEST(ProductKernelInput, GroupsOfVeryDifferentSizesKeepTheirPrecision) {
  using M = pc::ProductMode;
  const float sizes[] = {1000.0f, 1e-3f, 1.0f, 30.0f};
  const uint32_t group = 64;
  auto size_of = [&](size_t i) { return sizes[(i / group) % 4]; };
  for (TierMode tier : {TierMode::kAvx512, TierMode::kNative}) {
    for (uint32_t bits : {4u, 6u, 8u}) {
      SCOPED_TRACE(tier_mode_name(tier) + " bits " + std::to_string(bits));
      ProductCase c{"qwen_quantized_gemv", 2048, 48, 1, bits, group, false, M::kStore, false, tier};
      expect_product_matches(c, {size_of, {}});
      expect_product_matches(c, {size_of, [](size_t g) { return g % 4 == 1; }});
    }
  }
}

// An infinite input value reaches its row's results as infinities of the weights' signs,
// whatever the width and path (the NaN cases of the table cover NaN).
TEST(ProductKernelInput, AnInfiniteValueGivesInfinities) {
  using M = pc::ProductMode;
  for (TierMode tier : kProductTierModes) {
    for (uint32_t bits : {4u, 6u, 8u}) {
      for (uint32_t rows : {1u, 3u}) {
        SCOPED_TRACE(tier_mode_name(tier) + " bits " + std::to_string(bits) + " rows " +
                     std::to_string(rows));
        ProductCase c{
            "qwen_quantized_gemv", 1024, 16, rows, bits, 64, true, M::kStore, false, tier};
        expect_product_matches(c,
                               {[](size_t i) { return i == 700 ? __builtin_inff() : 1.0f; }, {}});
      }
    }
  }
}

// The integer variant's input is quantised inside the product by the first of its threads
// while the others wait. In one command buffer of gemvs over alternating inputs (one not
// finite, so that its product falls back to the float input) each result must equal, bit for
// bit, what its input gives in a dispatch of its own: no thread may read the quantised input
// before it is written, nor one left by the dispatch before.
TEST(ProductKernelInput, BackToBackGemvsEachUseTheirOwnInput) {
  constexpr uint32_t kK = 2048, kN = 1024, kBits = 4, kGroup = 64;
  constexpr size_t kInputs = 4, kDispatches = 64;
  std::mt19937 rng(29);
  size_t groups = size_t(kN) * (kK / kGroup);
  auto weight = buffer_of(random_bytes(rng, size_t(kN) * kK * kBits / 8));
  auto scales = buffer_of(random_halves(rng, groups, 0.01f, 0.06f));
  auto biases = buffer_of(random_halves(rng, groups, -0.5f, 0.0f));
  std::vector<GuardedBuffer> inputs;
  for (size_t i = 0; i < kInputs; ++i) {
    auto in = random_halves(rng, kK, -1.0f, 1.0f);
    if (i == kInputs - 1) in[1500] = pc::float_to_half(__builtin_inff());
    inputs.push_back(buffer_of(in));
  }
  const pc::ProductRecord record{
      kK, kN, 1, kBits, kGroup, 0, static_cast<uint32_t>(pc::ProductMode::kStore)};
  auto bind_weights = [&](pc::ComputeEncoder& e) {
    e.set_buffer(weight.buffer, 0, pc::product_binding::kWeight);
    e.set_buffer(scales.buffer, 0, pc::product_binding::kScales);
    e.set_buffer(biases.buffer, 0, pc::product_binding::kBiases);
    e.set_buffer(scales.buffer, 0, pc::product_binding::kBias);
    e.set_value(record, pc::product_binding::kRecord);
  };
  auto dispatch = [&](pc::ComputeEncoder& e, const GuardedBuffer& in, const GuardedBuffer& out) {
    e.set_buffer(in.buffer, 0, pc::product_binding::kIn);
    e.set_buffer(out.buffer, 0, pc::product_binding::kOut);
    e.dispatch_threadgroups({(kN + 31) / 32, 1, 1}, {32, 4, 1});
  };
  auto run_alone = [&](const GuardedBuffer& in) {
    auto out = GuardedBuffer::make(kN * sizeof(pc::half_bits));
    EXPECT_EQ(run_kernel_dispatches("qwen_quantized_gemv",
                                    [&](pc::ComputeEncoder& e) {
                                      bind_weights(e);
                                      dispatch(e, in, out);
                                    }),
              "");
    return read_halves(out, kN);
  };
  std::vector<std::vector<pc::half_bits>> alone;
  for (const GuardedBuffer& in : inputs) alone.push_back(run_alone(in));
  // Each input gives its own results (none read another's quantised input) ...
  for (size_t i = 0; i < kInputs; ++i)
    for (size_t j = i + 1; j < kInputs; ++j) EXPECT_NE(alone[i], alone[j]) << i << " " << j;
  // ... and the one not finite gives exactly the float path's, which the AVX-512 tier without
  // the integer variant takes.
  {
    TierScope float_path(TierMode::kAvx512);
    EXPECT_EQ(alone.back(), run_alone(inputs.back()));
  }
  std::vector<GuardedBuffer> outs;
  for (size_t d = 0; d < kDispatches; ++d)
    outs.push_back(GuardedBuffer::make(kN * sizeof(pc::half_bits)));
  ASSERT_EQ(run_kernel_dispatches("qwen_quantized_gemv",
                                  [&](pc::ComputeEncoder& e) {
                                    bind_weights(e);
                                    for (size_t d = 0; d < kDispatches; ++d)
                                      dispatch(e, inputs[d % kInputs], outs[d]);
                                  }),
            "");
  for (size_t d = 0; d < kDispatches; ++d)
    EXPECT_EQ(read_halves(outs[d], kN), alone[d % kInputs]) << "dispatch " << d;
}

std::vector<ProductCase> product_cases() {
  using M = pc::ProductMode;
  const char* gemv = "qwen_quantized_gemv";
  const char* matmul = "qwen_quantized_matmul";
  std::vector<ProductCase> cases;
  for (TierMode tier : kProductTierModes) {
    for (uint32_t bits : {4u, 6u, 8u}) {
      cases.push_back({gemv, 512, 24, 1, bits, 64, false, M::kStore, false, tier});
      cases.push_back({matmul, 256, 40, 5, bits, 32, true, M::kGeluAfterBias, false, tier});
      cases.push_back({matmul, 128, 33, 3, bits, 128, true, M::kAddToOut, false, tier});
      // Row counts around the direct limit (4) and the row block (32), weight rows that
      // leave partial register blocks and panels, a NaN that must reach its whole row only.
      cases.push_back({matmul, 96, 53, 4, bits, 32, false, M::kStore, true, tier});
      cases.push_back({matmul, 160, 101, 33, bits, 32, true, M::kAddToOut, true, tier});
      cases.push_back({matmul, 320, 7, 2, bits, 64, true, M::kGeluAfterBias, false, tier});
      // One row: group counts that leave a partial vector of scales (21), one block per
      // group (an odd block count per group) and four, an odd column count, a NaN.
      cases.push_back({gemv, 1344, 37, 1, bits, 64, true, M::kAddToOut, false, tier});
      cases.push_back({gemv, 640, 19, 1, bits, 32, false, M::kStore, false, tier});
      cases.push_back({gemv, 1024, 9, 1, bits, 128, true, M::kGeluAfterBias, false, tier});
      cases.push_back({gemv, 256, 16, 1, bits, 64, false, M::kStore, true, tier});
      // Last chunks of 32 and 96 values past the integer variant's whole chunks; groups
      // spanning several of its chunks.
      cases.push_back({gemv, 1440, 11, 1, bits, 32, true, M::kStore, false, tier});
      cases.push_back({gemv, 224, 9, 1, bits, 32, false, M::kAddToOut, false, tier});
      cases.push_back({gemv, 1536, 13, 1, bits, 256, false, M::kAddToOut, false, tier});
      // Rows shorter than one integer chunk (128 values at 4 and 6 bits, 64 at 8): only a
      // short one.
      cases.push_back({gemv, 32, 7, 1, bits, 32, true, M::kStore, false, tier});
      cases.push_back({gemv, 64, 9, 1, bits, 32, false, M::kAddToOut, false, tier});
      cases.push_back({gemv, 96, 5, 1, bits, 32, true, M::kGeluAfterBias, false, tier});
    }
    // Decoder and encoder shapes: a 1.7B-size query/key/value projection row, 0.6B- and
    // 1.7B-size feed-forward down projections, encoder rows through a feed-forward input and the
    // convolution output projection.
    cases.push_back({gemv, 2048, 4096, 1, 4, 64, false, M::kStore, false, tier});
    cases.push_back({gemv, 3072, 1024, 1, 8, 64, false, M::kAddToOut, false, tier});
    cases.push_back({gemv, 6144, 2048, 1, 6, 64, true, M::kAddToOut, false, tier});
    cases.push_back({matmul, 1024, 1024, 64, 6, 64, true, M::kGeluAfterBias, false, tier});
    cases.push_back({matmul, 7680, 128, 13, 4, 64, true, M::kStore, false, tier});
  }
  // Group sizes that are not whole 32-value blocks take the plain path on every tier.
  for (TierMode tier : {TierMode::kGeneric, TierMode::kNative}) {
    cases.push_back({matmul, 64, 8, 1, 4, 16, true, M::kStore, false, tier});
    cases.push_back({matmul, 96, 16, 35, 8, 8, false, M::kStore, false, tier});
  }
  cases.push_back({matmul, 64, 8, 3, 6, 64, false, M::kAddToOut, true, TierMode::kGeneric});
  cases.push_back({gemv, 256, 8, 1, 8, 64, true, M::kGeluAfterBias, true, TierMode::kGeneric});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProductKernel, testing::ValuesIn(product_cases()),
                         [](const auto& info) { return info.param.name(); });

// What a product dispatch tells the pool it will stream through (the packed weights, a row
// per output column), so that threads out of work can warm the next product: nothing for a
// record that does not describe a product, and never more than the weight binding holds.
struct StreamCase {
  const char* name;
  pc::KernelId kernel;
  pc::ProductRecord record;
  size_t record_bytes;  // 0: the record is not bound
  bool weights_bound;
  bool hint;  // a hint is expected
};

class ProductStream : public testing::TestWithParam<StreamCase> {};

TEST_P(ProductStream, DescribesOnlyTheBoundWeights) {
  const StreamCase& c = GetParam();
  std::vector<uint8_t> record(sizeof(pc::ProductRecord)), weights(1024);
  std::memcpy(record.data(), &c.record, sizeof c.record);
  pc::DispatchCall call;
  call.kernel = c.kernel;
  if (c.record_bytes > 0)
    call.bindings[pc::product_binding::kRecord] = {record.data(), c.record_bytes, true, false};
  if (c.weights_bound)
    call.bindings[pc::product_binding::kWeight] = {weights.data(), weights.size(), true, false};
  pc::StreamHint hint = pc::dispatch_stream(call);
  if (!c.hint) {
    EXPECT_EQ(hint.base, nullptr);
    return;
  }
  EXPECT_EQ(hint.base, weights.data());
  EXPECT_EQ(hint.size, weights.size());
  EXPECT_EQ(hint.item_bytes, size_t(c.record.k) * c.record.bits / 8);
  EXPECT_EQ(hint.items, c.record.n);
}

constexpr size_t kRecordBytes = sizeof(pc::ProductRecord);
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductStream,
    testing::Values(
        StreamCase{"gemv",
                   pc::KernelId::kQuantizedGemv,
                   {64, 32, 1, 4, 32, 0, 0},
                   kRecordBytes,
                   true,
                   true},
        StreamCase{"matmul_8bit",
                   pc::KernelId::kQuantizedMatmul,
                   {64, 16, 9, 8, 64, 0, 0},
                   kRecordBytes,
                   true,
                   true},
        // More rows than the weights hold: the hint still ends where the binding does.
        StreamCase{"rows_past_the_weights",
                   pc::KernelId::kQuantizedGemv,
                   {64, 1u << 20, 1, 4, 32, 0, 0},
                   kRecordBytes,
                   true,
                   true},
        StreamCase{
            "no_record", pc::KernelId::kQuantizedGemv, {64, 32, 1, 4, 32, 0, 0}, 0, true, false},
        StreamCase{
            "short_record", pc::KernelId::kQuantizedGemv, {64, 32, 1, 4, 32, 0, 0}, 4, true, false},
        StreamCase{"no_weights",
                   pc::KernelId::kQuantizedGemv,
                   {64, 32, 1, 4, 32, 0, 0},
                   kRecordBytes,
                   false,
                   false},
        StreamCase{"bits_5",
                   pc::KernelId::kQuantizedGemv,
                   {64, 32, 1, 5, 32, 0, 0},
                   kRecordBytes,
                   true,
                   false},
        StreamCase{"group_zero",
                   pc::KernelId::kQuantizedGemv,
                   {64, 32, 1, 4, 0, 0, 0},
                   kRecordBytes,
                   true,
                   false},
        StreamCase{"not_a_product",
                   pc::KernelId::kRmsNorm2048,
                   {64, 32, 1, 4, 32, 0, 0},
                   kRecordBytes,
                   true,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadProduct {
  const char* name;
  pc::ProductRecord record;
  const char* reason;
};

class ProductRejects : public testing::TestWithParam<BadProduct> {};

TEST_P(ProductRejects, WithoutWriting) {
  const BadProduct& c = GetParam();
  auto big = GuardedBuffer::make(1 << 16);
  auto out_b = GuardedBuffer::make(512);
  std::memset(out_b.data(), 0, 512);
  std::string error = run_kernel("qwen_quantized_matmul",
                                 [&](pc::ComputeEncoder& e) {
                                   for (uint32_t i = 0; i < 5; ++i) e.set_buffer(big.buffer, 0, i);
                                   e.set_buffer(out_b.buffer, 0, pc::product_binding::kOut);
                                   e.set_value(c.record, pc::product_binding::kRecord);
                                 },
                                 {1, 1, 1}, {32, 4, 1});
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(out_b.data()[i], 0);
  EXPECT_TRUE(out_b.guard_intact("out"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductRejects,
    testing::Values(BadProduct{"bits_5", {64, 4, 1, 5, 32, 0, 0}, "do not fit"},
                    BadProduct{"group_not_dividing", {96, 4, 1, 4, 64, 0, 0}, "do not fit"},
                    BadProduct{"group_zero", {64, 4, 1, 4, 0, 0, 0}, "do not fit"},
                    BadProduct{"six_bit_group_16", {64, 4, 1, 6, 16, 0, 0}, "do not fit"},
                    BadProduct{"mode_3", {64, 4, 1, 4, 32, 0, 3}, "mode"},
                    BadProduct{"output_too_small", {64, 1024, 1, 4, 32, 0, 0}, "binding 5"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace compute_test
