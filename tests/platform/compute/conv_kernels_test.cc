// Audio front-end kernels against the numpy reference: the strided convolution with GELU (both
// weight layouts), the flattening into time-step rows, and the position add that strips
// padding rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/compute/kernel_ids.h"
#include "tests/platform/compute/kernel_harness.h"

namespace compute_test {
namespace {

using pc::ConvRecord;

// ---- convolution ----

struct ConvCase {
  // The output height and width are not stored, because the test derives them from in_h and in_w.
  uint32_t chunks, in_h, in_w, in_ch, out_ch;
  // The reference is given this layout whether or not the kernel is, so a case with bind_layout
  // false has to name the kernel's default. The cases below use kOutInHW there.
  pc::ConvWeightLayout layout;
  bool bind_layout;  // false: the default layout, binding 5 left unset
  TierMode tier;

  // Puts every field in the name, so the first case starts
  // chunks1_in1x16x10_out4_outIn_layoutDefault_ and ends with its tier.
  std::string name() const {
    return "chunks" + std::to_string(chunks) + "_in" + std::to_string(in_ch) + "x" +
           std::to_string(in_h) + "x" + std::to_string(in_w) + "_out" + std::to_string(out_ch) +
           (layout == pc::ConvWeightLayout::kOutHWIn ? "_channelsLast" : "_outIn") +
           (bind_layout ? "_layoutBound" : "_layoutDefault") + "_" + tier_mode_name(tier);
  }
};

class Conv2dKernel : public testing::TestWithParam<ConvCase> {};

// Runs the kernel on random half floats, hands the same inputs to the reference, and compares the
// two outputs element by element.
TEST_P(Conv2dKernel, MatchesReference) {
  const ConvCase& c = GetParam();
  // A named local keeps the tier scope alive through the kernel run; a temporary would end with
  // this statement.
  TierScope tier(c.tier);
  // The seed comes from the shape and leaves the tier out, so a shape sees the same inputs in
  // every tier and a failure can be repeated.
  std::mt19937 rng(c.in_h * 131 + c.in_ch * 7 + c.out_ch);
  // Stride 2 halves each side, rounding up: a 9 x 7 input gives 5 x 4, and 1 x 1 stays 1 x 1. The
  // kernel refuses a record whose output size disagrees, as Conv2dRejects checks.
  ConvRecord record{c.chunks,         c.in_h,           c.in_w,  c.in_ch,
                    (c.in_h + 1) / 2, (c.in_w + 1) / 2, c.out_ch};
  size_t in_count = size_t(c.chunks) * c.in_ch * c.in_h * c.in_w;
  size_t out_count = size_t(c.chunks) * c.out_ch * record.out_h * record.out_w;
  auto in = random_halves(rng, in_count, -1.0f, 1.0f);
  // Nine weights for each pair of output and input channel make the 3 x 3 window. Both layouts
  // take the same count and differ only in order.
  auto weight = random_halves(rng, size_t(c.out_ch) * c.in_ch * 9, -0.5f, 0.5f);
  auto bias = random_halves(rng, c.out_ch, -0.5f, 0.5f);
  auto in_b = buffer_of(in), w_b = buffer_of(weight), bias_b = buffer_of(bias);
  auto out_b = GuardedBuffer::make(out_count * 2);
  // The grid counts thread groups. For 2 chunks of 5 x 4 output pixels the second axis is (40 +
  // 31) / 32 = 2 groups, and 480 output channels give 480 / 32 + 1 = 16 on the first.
  std::string error = run_kernel(
      "qwen_conv2d_s2_k3_gelu",
      [&](pc::ComputeEncoder& e) {
        e.set_buffer(in_b.buffer, 0, pc::conv2d_binding::kIn);
        e.set_buffer(w_b.buffer, 0, pc::conv2d_binding::kWeight);
        e.set_buffer(bias_b.buffer, 0, pc::conv2d_binding::kBias);
        e.set_buffer(out_b.buffer, 0, pc::conv2d_binding::kOut);
        e.set_value(record, pc::conv2d_binding::kRecord);
        if (c.bind_layout) e.set_value(c.layout, pc::conv2d_binding::kWeightLayout);
      },
      {c.out_ch / 32 + 1, (c.chunks * record.out_h * record.out_w + 31) / 32, 1}, {32, 4, 1});
  // An empty string means the command buffer succeeded. The test stops here otherwise, as the
  // output would hold nothing worth comparing.
  ASSERT_EQ(error, "");

  Reference ref("conv");
  // The kind entry picks the computation within the conv reference, which the flatten and add_pos
  // tests share. The arrays are passed flat, so their shape comes from the record.
  ref.params() = {{"kind", "conv2d"},
                  {"record",
                   {record.chunks, record.in_h, record.in_w, record.in_ch, record.out_h,
                    record.out_w, record.out_ch}},
                  {"layout", static_cast<uint32_t>(c.layout)}};
  ref.add("in", npy_halves(in, {int64_t(in_count)}));
  ref.add("weight", npy_halves(weight, {int64_t(weight.size())}));
  ref.add("bias", npy_halves(bias, {int64_t(bias.size())}));
  ASSERT_TRUE(ref.run());
  // The float32 tap sums cancel over in_ch x 9 terms; a small GELU output keeps that error.
  Tolerance tolerance{kOneHalfUlp.relative, std::max(kOneHalfUlp.absolute, c.in_ch * 9 * 1e-8),
                      "fp16 result rounding plus float32 sums over the taps"};
  // With 480 input channels the absolute allowance is at least 480 * 9 * 1e-8, about 4.3e-5; with
  // one channel that term is only 9e-8.
  EXPECT_TRUE(halves_match(read_halves(out_b, out_count), ref.expected("out"), tolerance));
  // The comparison covers just the expected elements; the guard after them shows a write past the
  // end.
  EXPECT_TRUE(out_b.guard_intact("out"));
}

std::vector<ConvCase> conv_cases() {
  std::vector<ConvCase> cases;
  for (TierMode tier : kAllTierModes) {
    // A 16 x 10 input halves evenly to 8 x 5, with the layout binding left unset.
    cases.push_back({1, 16, 10, 1, 4, pc::ConvWeightLayout::kOutInHW, false, tier});
    // Both sides are odd, so the rounding up matters, and a second chunk follows the first.
    cases.push_back({2, 9, 7, 3, 5, pc::ConvWeightLayout::kOutInHW, true, tier});
    cases.push_back({2, 8, 6, 4, 3, pc::ConvWeightLayout::kOutHWIn, true, tier});
    // With a single input pixel, eight of the nine taps fall outside the input, so this case rests
    // on how the edges are handled.
    cases.push_back({1, 1, 1, 2, 2, pc::ConvWeightLayout::kOutInHW, true, tier});
    // A deep input over a tiny 2 x 2 output puts the weight on the sum across 480 channels.
    cases.push_back({1, 4, 3, 480, 6, pc::ConvWeightLayout::kOutHWIn, true, tier});
    // The first convolution's real shape; the third's input depth with an output channel
    // count that leaves partial register blocks; odd sizes leaving a partial pixel tile.
    cases.push_back({1, 128, 100, 1, 480, pc::ConvWeightLayout::kOutInHW, false, tier});
    cases.push_back({1, 32, 25, 480, 7, pc::ConvWeightLayout::kOutHWIn, true, tier});
    // The output is 3 x 6 x 7 = 126 pixels, which is three groups of 32 and 30 left over.
    cases.push_back({3, 11, 13, 5, 7, pc::ConvWeightLayout::kOutInHW, true, tier});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Conv2dKernel, testing::ValuesIn(conv_cases()),
                         [](const auto& info) { return info.param.name(); });

// ---- flattening ----

struct FlattenCase {
  // Rows per chunk and row width are fixed constants, so the chunk count is the only size that
  // varies.
  uint32_t chunks;
  TierMode tier;
  std::string name() const {
    return "chunks" + std::to_string(chunks) + "_" + tier_mode_name(tier);
  }
};

class FlattenKernel : public testing::TestWithParam<FlattenCase> {};

TEST_P(FlattenKernel, MatchesReference) {
  const FlattenCase& c = GetParam();
  TierScope tier(c.tier);
  std::mt19937 rng(c.chunks);
  // Input and output hold the same number of values, because the kernel only changes their places.
  size_t count = size_t(c.chunks) * pc::kConvRowsPerChunk * pc::kConvFlatWidth;
  auto in = random_halves(rng, count, -4.0f, 4.0f);
  // Specials are moved like any value, into their own places.
  in[0] = pc::float_to_half(NAN);
  // Together with the first and last elements, this marks a place in the interior, so a value sent
  // to the wrong slot stands out among the finite ones.
  in[count / 2 + 5] = pc::float_to_half(-INFINITY);
  in[count - 1] = pc::float_to_half(INFINITY);
  auto in_b = buffer_of(in);
  auto out_b = GuardedBuffer::make(count * 2);
  // Unlike the convolution's grid of groups, this one spans single elements: one thread for each
  // column of each output row. Three chunks give 39 rows, run in groups of 256 threads along a
  // row.
  std::string error =
      run_kernel_threads("qwen_conv_transpose_flatten",
                         [&](pc::ComputeEncoder& e) {
                           e.set_buffer(in_b.buffer, 0, pc::flatten_binding::kIn);
                           e.set_buffer(out_b.buffer, 0, pc::flatten_binding::kOut);
                           e.set_value(c.chunks, pc::flatten_binding::kChunks);
                         },
                         {pc::kConvFlatWidth, c.chunks * pc::kConvRowsPerChunk, 1}, {256, 1, 1});
  ASSERT_EQ(error, "");
  Reference ref("conv");
  ref.params() = {{"kind", "flatten"}, {"chunks", c.chunks}};
  ref.add("in", npy_halves(in, {int64_t(count)}));
  ASSERT_TRUE(ref.run());
  // A pure rearrangement: exact.
  EXPECT_TRUE(halves_match(read_halves(out_b, count), ref.expected("out"),
                           Tolerance{0, 0, "values are moved, not computed"}));
  EXPECT_TRUE(out_b.guard_intact("out"));
}

std::vector<FlattenCase> flatten_cases() {
  std::vector<FlattenCase> cases;
  // 16 chunks give 208 rows: ranges of the pool start and end inside chunks.
  for (TierMode tier : kAllTierModes)
    for (uint32_t chunks : {1u, 3u, 16u}) cases.push_back({chunks, tier});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlattenKernel, testing::ValuesIn(flatten_cases()),
                         [](const auto& info) { return info.param.name(); });

// ---- position add and padding strip ----

struct AddPosCase {
  // The kernel name and the width belong together: the _896 variant takes rows of 896 values and
  // the plain one rows of 1024.
  const char* kernel;
  uint32_t width;
  // Rows to keep from each chunk, from 0 up to the 13 a chunk holds; the number of entries is the
  // chunk count.
  std::vector<int32_t> lengths;
  TierMode tier;
  bool specials = false;  // infinities and NaN among the convolution rows
  std::string name() const {
    std::string n = std::string(kernel) + "_lengths";
    for (int32_t l : lengths) n += "_" + std::to_string(l);
    return n + (specials ? "_specials_" : "_") + tier_mode_name(tier);
  }
};

class AddPosKernel : public testing::TestWithParam<AddPosCase> {};

// The output starts with random values known to the reference, so a row the kernel should leave
// alone shows any change, which a zeroed buffer could hide if zeros were written.
TEST_P(AddPosKernel, MatchesReferenceAndLeavesOtherRows) {
  const AddPosCase& c = GetParam();
  TierScope tier(c.tier);
  std::mt19937 rng(c.width + c.lengths.size());
  auto chunks = uint32_t(c.lengths.size());
  std::vector<int32_t> offsets;
  int32_t total = 0;
  // Each offset is the sum of the lengths before it, so the kept rows pack without gaps: {13, 7,
  // 1} gives offsets 0, 13, 20 and 21 rows in total. With {0, 13, 5} the offsets are 0, 0, 13, and
  // the empty chunk shares its offset with the next one without writing there.
  for (int32_t l : c.lengths) {
    offsets.push_back(total);
    total += l;
  }
  constexpr int32_t kSpareRows = 3;  // rows after the packed ones keep their contents
  // The input holds all 13 rows of a chunk, padding included, while the output holds just the kept
  // rows and the spares. For {13, 7, 1} that is 39 rows in and 24 out.
  size_t conv_count = size_t(chunks) * pc::kConvRowsPerChunk * c.width;
  size_t out_count = size_t(total + kSpareRows) * c.width;
  auto conv = random_halves(rng, conv_count, -2.0f, 2.0f);
  // One table of 13 position rows serves every chunk, so it does not grow with the chunk count.
  auto pos = random_halves(rng, pc::kConvRowsPerChunk * c.width, -1.0f, 1.0f);
  auto initial = random_halves(rng, out_count, -8.0f, 8.0f);
  if (c.specials) {
    // Columns 9 and 10 of time step 0 pair up with the special convolution values set in the loop,
    // which reach the output because every chunk in the specials cases keeps at least one row.
    pos[9] = pc::float_to_half(-INFINITY);
    pos[10] = pc::float_to_half(32.0f);
    for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
      size_t row = size_t(chunk) * pc::kConvRowsPerChunk * c.width;  // time step 0
      conv[row] = pc::float_to_half(NAN);
      conv[row + 9] = pc::float_to_half(INFINITY);   // inf + -inf: NaN
      conv[row + 10] = pc::float_to_half(65504.0f);  // + 32 passes the fp16 range: inf
      // Minus infinity plus a finite position must stay minus infinity, here in the last column of
      // the row.
      conv[row + c.width - 1] = pc::float_to_half(-INFINITY);
    }
  }
  auto conv_b = buffer_of(conv), pos_b = buffer_of(pos), len_b = buffer_of(c.lengths),
       off_b = buffer_of(offsets), out_b = buffer_of(initial);
  // The grid covers every input element, padding rows included. The kernel itself has to drop the
  // rows at or beyond a chunk's length, since the dispatch does not leave them out.
  std::string error =
      run_kernel_threads(c.kernel,
                         [&](pc::ComputeEncoder& e) {
                           e.set_buffer(conv_b.buffer, 0, pc::add_pos_binding::kConvRows);
                           e.set_buffer(pos_b.buffer, 0, pc::add_pos_binding::kPositions);
                           e.set_buffer(len_b.buffer, 0, pc::add_pos_binding::kLengths);
                           e.set_buffer(off_b.buffer, 0, pc::add_pos_binding::kOffsets);
                           e.set_buffer(out_b.buffer, 0, pc::add_pos_binding::kOut);
                           e.set_value(chunks, pc::add_pos_binding::kChunks);
                         },
                         {c.width, pc::kConvRowsPerChunk, chunks}, {256, 1, 1});
  ASSERT_EQ(error, "");
  Reference ref("conv");
  ref.params() = {
      {"kind", "add_pos"}, {"width", c.width}, {"lengths", c.lengths}, {"offsets", offsets}};
  ref.add("conv", npy_halves(conv, {int64_t(conv_count)}));
  ref.add("pos", npy_halves(pos, {int64_t(pos.size())}));
  // The reference starts from the same contents, so its result also holds the spare rows and the
  // comparison over out_count checks that they were kept.
  ref.add("out_initial", npy_halves(initial, {int64_t(out_count)}));
  ASSERT_TRUE(ref.run());
  EXPECT_TRUE(halves_match(read_halves(out_b, out_count), ref.expected("out"), kOneHalfUlp));
  EXPECT_TRUE(out_b.guard_intact("out"));
}

std::vector<AddPosCase> add_pos_cases() {
  std::vector<AddPosCase> cases;
  for (TierMode tier : kAllTierModes) {
    cases.push_back({"qwen_add_pos_and_strip_pad", 1024, {13, 7, 1}, tier});
    cases.push_back({"qwen_add_pos_and_strip_pad", 1024, {13, 13}, tier, true});
    // The empty chunk comes first, so the next chunk must still begin at output row 0.
    cases.push_back({"qwen_add_pos_and_strip_pad_896", 896, {0, 13, 5}, tier});
    cases.push_back({"qwen_add_pos_and_strip_pad_896", 896, {7, 13}, tier, true});
    // 16 s of audio: 16 full chunks and a short last one.
    cases.push_back({"qwen_add_pos_and_strip_pad_896",
                     896,
                     {13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 4},
                     tier});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, AddPosKernel, testing::ValuesIn(add_pos_cases()),
                         [](const auto& info) { return info.param.name(); });

// ---- arguments that do not fit fail the command buffer ----

struct BadFrontEnd {
  const char* name;
  // Fields run chunks, in_h, in_w, in_ch, out_h, out_w, out_ch, as in the record built by
  // Conv2dKernel.
  ConvRecord record;
  size_t out_bytes;    // with the guard, still below what the record needs when too small
  const char* reason;  // a piece of the error text
};

class Conv2dRejects : public testing::TestWithParam<BadFrontEnd> {};

// The buffers have fixed sizes and the record alone decides what the kernel would need, so the
// arguments must be refused before the first write.
TEST_P(Conv2dRejects, WithoutWriting) {
  const BadFrontEnd& c = GetParam();
  auto in_b = GuardedBuffer::make(8192), w_b = GuardedBuffer::make(4096),
       bias_b = GuardedBuffer::make(64);
  auto out_b = GuardedBuffer::make(c.out_bytes);
  // Cleared so that a single nonzero output byte after the run gives away a partial write.
  std::memset(out_b.data(), 0, c.out_bytes);
  std::string error = run_kernel("qwen_conv2d_s2_k3_gelu",
                                 [&](pc::ComputeEncoder& e) {
                                   e.set_buffer(in_b.buffer, 0, 0);
                                   e.set_buffer(w_b.buffer, 0, 1);
                                   e.set_buffer(bias_b.buffer, 0, 2);
                                   e.set_buffer(out_b.buffer, 0, 3);
                                   e.set_value(c.record, 4);
                                 },
                                 {1, 1, 1}, {32, 4, 1});
  // A run that wrongly succeeds returns an empty error, which contains no reason and fails here as
  // well.
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  for (size_t i = 0; i < c.out_bytes; ++i) ASSERT_EQ(out_b.data()[i], 0);
  EXPECT_TRUE(out_b.guard_intact("out"));
}

// The first row claims a height of 3 where 8 halves to 4. The second needs 32 * 32 * 2 values of 2
// bytes, 4096 bytes, and has 3000. The third needs 9 * 32 * 32 * 4 * 2 = 73728 input bytes against
// 8192, while its 9216 output bytes fit, so binding 0 is the one at fault. The last has a height
// of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Conv2dRejects,
    testing::Values(BadFrontEnd{"wrong_output_size", {1, 8, 8, 1, 3, 4, 2}, 64, "stride 2"},
                    BadFrontEnd{"output_too_small", {1, 64, 64, 1, 32, 32, 2}, 3000, "binding 3"},
                    BadFrontEnd{"input_too_small", {9, 32, 32, 4, 16, 16, 2}, 65536, "binding 0"},
                    BadFrontEnd{"empty_shape", {1, 0, 8, 1, 0, 4, 2}, 64, "empty"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace compute_test
