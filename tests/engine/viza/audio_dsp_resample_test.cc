// Streaming linear resampling to 16 kHz.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/viza/pexa.h"
#include "tests/engine/viza/audio_dsp_numpy.h"
#include "tests/engine/viza/audio_dsp_signals.h"

namespace {

// These tests drive zelo_pexa_resample_linear_16k_f32, which turns a stream of blocks into 16 kHz
// samples by linear interpolation. Position, carry and has-carry flag pass from one call to the
// next, so blocks must be fed in order with the same state. Most of the streaming tests go through
// resampleBlock, which appends each block's output to one vector; the others call the routine
// directly to control counts, capacity and step. Results are checked against exact input samples,
// numpy's interpolation of the whole stream, or hand-worked values.
struct ResamplerState {
  double position = 0.0;
  float carry = 0.0f;
  int32_t hasCarry = 0;
};

// One call; the output is cut to what was written (or empty on error).
int64_t resampleBlock(ResamplerState& s, const float* in, int64_t n, double step,
                      std::vector<float>& out, bool clamp = false) {
  // Output is appended: the vector grows by a generous capacity, the routine writes behind the
  // earlier samples, and the vector is then cut to what was written. For n = 4800 and step 3 the
  // capacity is floor(4801 / 3) + 4 = 1604, while 1600 samples are expected.
  const size_t before = out.size();
  const int64_t capacity = static_cast<int64_t>(std::floor((n + 1) / step)) + 4;
  out.resize(before + static_cast<size_t>(capacity));
  const int64_t written =
      zelo_pexa_resample_linear_16k_f32(in, n, out.data() + before, capacity, &s.position, 1,
                                        &s.carry, 1, step, &s.hasCarry, 1, clamp ? 1 : 0);
  // An error returns a negative count, which must become 0 here; cast to size_t as it is, it would
  // wrap to a huge size.
  out.resize(before + static_cast<size_t>(std::max<int64_t>(written, 0)));
  return written;
}

TEST(Resampler, FortyEightKilohertzBlocksGiveSixteenHundredEach) {
  const auto x = audio_dsp_test::sine(48000, 997.0, 0.5f, 48000);
  ResamplerState state;
  std::vector<float> out;
  for (size_t start = 0; start < x.size(); start += 4800) {
    EXPECT_EQ(resampleBlock(state, x.data() + start, 4800, 3.0, out), 1600) << "block at " << start;
  }
  // Every output sample is an input sample (step 3 from 0): no seam at any block border.
  ASSERT_EQ(out.size(), 16000u);
  for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], x[3 * k]) << "k=" << k;
}

// Block outputs joined equal numpy's interpolation of the whole stream at multiples of the step.
TEST(Resampler, BlocksJoinLikeOneStreamAgainstNumpy) {
  struct Case {
    double inputRate;
    std::vector<int64_t> blocks;
  } cases[] = {
      {44100.0, {441, 441, 1000, 7, 2, 1, 4410}},
      {48000.0, {4800, 1, 4799, 333}},
      {22050.0, {1, 5, 2205, 100}},  // a first block of one sample produces nothing
      {8000.0, {800, 801, 3}},       // upsampling
      {11025.0, {2, 2, 2, 2, 1000}},
  };
  for (const auto& c : cases) {
    // Input samples per output sample: 44100 Hz gives 2.75625, and 8000 Hz gives 0.5, so two
    // outputs per input.
    const double step = c.inputRate / 16000.0;
    int64_t total = 0;
    for (int64_t b : c.blocks) total += b;
    const auto x = audio_dsp_test::whiteNoise(static_cast<size_t>(total), 0.9f, 17);
    ResamplerState state;
    std::vector<float> out;
    int64_t offset = 0;
    for (int64_t b : c.blocks) {
      ASSERT_GE(resampleBlock(state, x.data() + offset, b, step, out), 0);
      offset += b;
    }
    // The script takes float32 arrays only, so the rate and the output count travel as a second
    // array. Both are whole numbers small enough for float32 to hold exactly.
    const std::vector<float> meta = {static_cast<float>(c.inputRate),
                                     static_cast<float>(out.size())};
    const auto expected = audio_dsp_test::runNumpy(R"(
x = ins[0].astype(np.float64)
step = float(ins[1][0]) / 16000.0
count = int(ins[1][1])
t = np.arange(count) * step
result = np.interp(t, np.arange(len(x)), x)
)",
                                                   {x, meta});
    // runNumpy returns an empty vector when Python fails, so this also stops the test before
    // expected is indexed.
    ASSERT_EQ(expected.size(), out.size());
    // Every stream position below the last input sample has been produced.
    EXPECT_GE(static_cast<double>(out.size()) * step, static_cast<double>(total - 1) - 1e-6)
        << c.inputRate;
    // With the check above, this fixes the count at the number of steps that lie below the last
    // input sample. The 48000 Hz case has 9933 samples: output 3310 lies at 9930, below 9932, and
    // the next would be at 9933, so 3311 samples are due.
    EXPECT_LT(static_cast<double>(out.size() - 1) * step, static_cast<double>(total - 1))
        << c.inputRate;
    for (size_t k = 0; k < out.size(); ++k) {
      // Float32 interpolation against float64.
      ASSERT_NEAR(out[k], expected[k], 1e-5) << c.inputRate << " Hz, k=" << k;
    }
  }
}

TEST(Resampler, StateAndArgumentErrors) {
  const auto x = audio_dsp_test::whiteNoise(100, 0.5f, 3);
  std::vector<float> out(200);
  double pos = 0.0;
  float carry = 0.0f;
  int32_t has = 0;
  struct Case {
    const char* name;
    int64_t inputCount, posCount, carryCount, hasCount;
    double step;
    int64_t expected;
  } cases[] = {
      {"no input", 0, 1, 1, 1, 3.0, 0},
      {"no input beats bad state", 0, 0, 0, 0, 3.0, 0},
      {"position count 0", 100, 0, 1, 1, 3.0, -1},
      {"carry count 0", 100, 1, 0, 1, 3.0, -1},
      {"has-carry count -1", 100, 1, 1, -1, 3.0, -1},
      {"zero step", 100, 1, 1, 1, 0.0, -1},
      {"negative step", 100, 1, 1, 1, -2.0, -1},
      {"NaN step", 100, 1, 1, 1, std::numeric_limits<double>::quiet_NaN(), -1},
  };
  for (const auto& c : cases) {
    // Reset for each row, so that a flag set by one case cannot hide in the next.
    pos = 0.0;
    has = 0;
    EXPECT_EQ(
        zelo_pexa_resample_linear_16k_f32(x.data(), c.inputCount, out.data(), 200, &pos, c.posCount,
                                          &carry, c.carryCount, c.step, &has, c.hasCount, 0),
        c.expected)
        << c.name;
    EXPECT_EQ(has, 0) << c.name << ": state touched";
  }
}

TEST(Resampler, UnitStepCopiesAndLeavesTheState) {
  const std::vector<float> x = {0.5f, -1.5f, 2.0f, std::numeric_limits<float>::quiet_NaN(), -0.25f};
  for (int32_t clamp : {0, 1}) {
    // Room for three of the five samples: the copy stops at the capacity, and the NaN at index 3
    // is not reached.
    std::vector<float> out(3, 7.0f);
    double pos = 0.25;
    float carry = 0.125f;
    int32_t has = 0;
    // A step of 1.0000005 is close enough to 1 to count as a plain copy. The position of 0.25 and
    // the carry are then neither used nor changed.
    const int64_t n = zelo_pexa_resample_linear_16k_f32(x.data(), 5, out.data(), 3, &pos, 1, &carry,
                                                        1, 1.0000005, &has, 1, clamp);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], clamp ? -1.0f : -1.5f);
    EXPECT_EQ(out[2], clamp ? 1.0f : 2.0f);
    EXPECT_EQ(pos, 0.25);
    EXPECT_EQ(carry, 0.125f);
    EXPECT_EQ(has, 0);
  }
}

TEST(Resampler, ClampsWhenAskedAndGuardsTheOutput) {
  const std::vector<float> x = {0.0f, 3.0f, -3.0f, 0.5f, std::numeric_limits<float>::infinity(),
                                0.25f};
  for (int32_t clamp : {0, 1}) {
    ResamplerState state;
    std::vector<float> out(8, 42.0f);
    const int64_t n =
        zelo_pexa_resample_linear_16k_f32(x.data(), 6, out.data(), 4, &state.position, 1,
                                          &state.carry, 1, 0.5, &state.hasCarry, 1, clamp);
    ASSERT_EQ(n, 4) << "stops at the capacity";
    // Positions 0, 0.5, 1 and 1.5 give 0, (0 + 3) / 2 = 1.5, 3 and (3 - 3) / 2 = 0. Clamping
    // applies to the interpolated value: the second output becomes 1, whereas clamping the inputs
    // first would give 0.5.
    const float expected[] = {0.0f, 1.5f, 3.0f, 0.0f};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(out[k], clamp ? std::clamp(expected[k], -1.0f, 1.0f) : expected[k]) << k;
    }
    // The four extra elements are guards behind the stated capacity and must keep their fill
    // value.
    for (size_t k = 4; k < out.size(); ++k) EXPECT_EQ(out[k], 42.0f);
    // The carry is the block's last input sample even though output stopped early.
    EXPECT_EQ(state.carry, 0.25f);
    EXPECT_EQ(state.hasCarry, 1);
  }
}

// A position left negative (an earlier call ran out of room) or NaN starts again from 0 rather
// than reading before the buffer.
TEST(Resampler, NegativeOrNaNPositionIsClamped) {
  const auto x = audio_dsp_test::whiteNoise(300, 0.5f, 4);
  for (double bad : {-5000.0, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
    // Both states hold the same carry and differ only in position, so equal output shows that the
    // bad position was taken as 0.
    ResamplerState state{bad, 0.3f, 1};
    std::vector<float> out;
    ResamplerState fresh{0.0, 0.3f, 1};
    std::vector<float> reference;
    EXPECT_EQ(resampleBlock(state, x.data(), 300, 3.0, out),
              resampleBlock(fresh, x.data(), 300, 3.0, reference));
    EXPECT_EQ(out, reference);
  }
}

}  // namespace
