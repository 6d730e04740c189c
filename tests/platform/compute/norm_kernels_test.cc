// Layer norm and RMS norm against the numpy reference, with rows that hold NaN or infinity.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/compute/kernel_ids.h"
#include "tests/platform/compute/kernel_harness.h"

namespace compute_test {
namespace {

// The row in each name matters: kNanInRow1 needs at least two rows, kInfInRow0 just one.
enum class Special { kNone, kNanInRow1, kInfInRow0 };

// `layer` must agree with the kernel named, because it selects both the binding layout and the
// reference's formula.
struct NormCase {
  const char* kernel;
  bool layer;  // layer norm (weight and bias) or RMS norm (weight)
  uint32_t width;
  uint32_t rows;
  float scale;  // inputs in [-scale, scale]
  Special special;
  TierMode tier;
  std::string name() const {
    std::string s = special == Special::kNone        ? "finite"
                    : special == Special::kNanInRow1 ? "nanInRow1"
                                                     : "infInRow0";
    // Test names may not contain a dot, so the scale is written in thousandths: 3.0 becomes
    // scale3000milli and 0.001 becomes scale1milli.
    return std::string(kernel) + "_rows" + std::to_string(rows) + "_scale" +
           std::to_string(int(scale * 1000)) + "milli_" + s + "_" + tier_mode_name(tier);
  }
};

class NormKernel : public testing::TestWithParam<NormCase> {};

TEST_P(NormKernel, MatchesReference) {
  const NormCase& c = GetParam();
  // Must stay alive until the dispatch has finished, as its destructor restores the previous tier.
  TierScope tier(c.tier);
  // The seed leaves out the tier, so each tier of a case sees identical data; width 1024 with 5
  // rows seeds 3077 on all three.
  std::mt19937 rng(c.width * 3 + c.rows);
  size_t count = size_t(c.rows) * c.width;
  auto in = random_halves(rng, count, -c.scale, c.scale);
  // Value 5 of row 1. With a single row this index would lie past the end of the input.
  if (c.special == Special::kNanInRow1) in[c.width + 5] = pc::float_to_half(NAN);
  if (c.special == Special::kInfInRow0) in[3] = pc::float_to_half(INFINITY);
  // Weight and bias hold one value per column and are shared by all rows. The bias is drawn for
  // RMS norm too, though only the layer norm branch binds it.
  auto weight = random_halves(rng, c.width, -2.0f, 2.0f);
  auto bias = random_halves(rng, c.width, -1.0f, 1.0f);
  auto in_b = buffer_of(in), w_b = buffer_of(weight), bias_b = buffer_of(bias);
  auto out_b = GuardedBuffer::make(count * 2);
  // The dispatch makes one threadgroup of 32 threads per row. run_kernel waits for completion, so
  // the output can be read right after it and the lambda may capture the buffers by reference.
  std::string error = run_kernel(c.kernel,
                                 [&](pc::ComputeEncoder& e) {
                                   if (c.layer) {
                                     e.set_buffer(in_b.buffer, 0, pc::layer_norm_binding::kIn);
                                     e.set_buffer(w_b.buffer, 0, pc::layer_norm_binding::kWeight);
                                     e.set_buffer(bias_b.buffer, 0, pc::layer_norm_binding::kBias);
                                     e.set_buffer(out_b.buffer, 0, pc::layer_norm_binding::kOut);
                                     e.set_value(c.rows, pc::layer_norm_binding::kRows);
                                   } else {
                                     e.set_buffer(in_b.buffer, 0, pc::rms_norm_binding::kIn);
                                     e.set_buffer(w_b.buffer, 0, pc::rms_norm_binding::kWeight);
                                     e.set_buffer(out_b.buffer, 0, pc::rms_norm_binding::kOut);
                                     e.set_value(c.rows, pc::rms_norm_binding::kRows);
                                   }
                                 },
                                 {1, c.rows, 1}, {32, 1, 1});
  ASSERT_EQ(error, "");
  Reference ref("norm");
  // The row count is not passed: the input goes over flat, and its length divided by the width
  // gives the rows.
  ref.params() = {{"kind", c.layer ? "layer" : "rms"}, {"width", c.width}};
  ref.add("in", npy_halves(in, {int64_t(count)}));
  ref.add("weight", npy_halves(weight, {int64_t(c.width)}));
  ref.add("bias", npy_halves(bias, {int64_t(c.width)}));
  ASSERT_TRUE(ref.run());
  // NaN must appear exactly where the reference has it, so one that leaks from row 1 into a row
  // the reference keeps finite fails the case.
  EXPECT_TRUE(halves_match(read_halves(out_b, count), ref.expected("out"), kOneHalfUlp));
  EXPECT_TRUE(out_b.guard_intact("out"));
}

// Four kernels, three tiers and four data shapes give 48 cases.
std::vector<NormCase> norm_cases() {
  std::vector<NormCase> cases;
  struct Kernel {
    const char* name;
    bool layer;
    uint32_t width;
  };
  for (Kernel k :
       {Kernel{"qwen_layer_norm_1024", true, 1024}, Kernel{"qwen_layer_norm_896", true, 896},
        Kernel{"qwen_rms_norm_2048", false, 2048}, Kernel{"qwen_rms_norm_1024", false, 1024}}) {
    for (TierMode tier : kAllTierModes) {
      cases.push_back({k.name, k.layer, k.width, 5, 3.0f, Special::kNone, tier});
      // Inputs within 0.001 keep the mean square at about 1e-6 or less, where the small constant
      // such norms add under the root weighs most.
      cases.push_back({k.name, k.layer, k.width, 1, 0.001f, Special::kNone, tier});
      // Three rows put a finite row on each side of the one with the NaN.
      cases.push_back({k.name, k.layer, k.width, 3, 1.0f, Special::kNanInRow1, tier});
      cases.push_back({k.name, k.layer, k.width, 2, 1.0f, Special::kInfInRow0, tier});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, NormKernel, testing::ValuesIn(norm_cases()),
                         [](const auto& info) { return info.param.name(); });

// One group is still dispatched, so the kernel itself has to cope with a row count of 0. With an
// empty payload the guard starts at the output's first byte, and even a single value written there
// shows. The weight is full size, 2048 values in 4096 bytes.
TEST(NormKernel, ZeroRowsIsNoWork) {
  auto out_b = GuardedBuffer::make(0);
  auto in_b = GuardedBuffer::make(0), w_b = GuardedBuffer::make(4096);
  std::string error = run_kernel("qwen_rms_norm_2048",
                                 [&](pc::ComputeEncoder& e) {
                                   e.set_buffer(in_b.buffer, 0, 0);
                                   e.set_buffer(w_b.buffer, 0, 1);
                                   e.set_buffer(out_b.buffer, 0, 2);
                                   e.set_value(uint32_t{0}, 3);
                                 },
                                 {1, 1, 1}, {32, 1, 1});
  EXPECT_EQ(error, "");
  EXPECT_TRUE(out_b.guard_intact("out"));
}

// The input holds 1024 values, half a row, where four rows need 8192; the 256 guard bytes do not
// make up the gap. Weight and output are full size, so binding 0 is the one the error must name.
TEST(NormKernel, TooFewInputRowsFail) {
  auto in_b = GuardedBuffer::make(1024 * 2), w_b = GuardedBuffer::make(2048 * 2);
  auto out_b = GuardedBuffer::make(4 * 2048 * 2);
  std::string error = run_kernel("qwen_rms_norm_2048",
                                 [&](pc::ComputeEncoder& e) {
                                   e.set_buffer(in_b.buffer, 0, 0);
                                   e.set_buffer(w_b.buffer, 0, 1);
                                   e.set_buffer(out_b.buffer, 0, 2);
                                   e.set_value(uint32_t{4}, 3);
                                 },
                                 {1, 4, 1}, {32, 1, 1});
  EXPECT_NE(error.find("binding 0"), std::string::npos) << error;
}

}  // namespace
}  // namespace compute_test
