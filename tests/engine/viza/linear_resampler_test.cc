/*
 * Checks the way from raw microphone frames to 16 kHz blocks: first the linear resampler alone,
 * then the cutter that takes channel zero, resamples it and pushes fixed-size blocks into a queue.
 * Both carry state from one call to the next, so the tests feed one object many buffers and look
 * for errors at the joins. Expected samples are computed independently from the whole input, by
 * position, while the remainder the cutter still holds is checked through its pending count.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/viza/audio_block_queue.h"
#include "engine/viza/linear_resampler.h"
#include "engine/viza/microphone_recorder.h"

namespace viza {
namespace {

// A smooth test signal with distinct values at every sample.
std::vector<float> ramp(size_t count) {
  std::vector<float> x(count);
  // Neighbouring samples differ by up to about 0.0098 (0.8 * 0.0123), far above the 1e-5 tolerance
  // used below, so a join shifted by one sample shows up.
  for (size_t i = 0; i < count; ++i) x[i] = 0.8f * std::sin(0.0123 * static_cast<double>(i));
  return x;
}

// Output k of a seamless resampler is the input linearly interpolated at k * step.
float interpolated(const std::vector<float>& x, double position) {
  // At 44100 Hz the step is 2.75625, so output 1 lies between x[2] and x[3] with a fraction of
  // 0.75625. The position must lie inside the input; the right neighbour of the last sample is
  // read as zero.
  size_t i = static_cast<size_t>(std::floor(position));
  double frac = position - static_cast<double>(i);
  float a = x[i];
  float b = i + 1 < x.size() ? x[i + 1] : 0.0f;
  return static_cast<float>(a + (b - a) * frac);
}

// Chunk sizes run from a single sample, where an output's two neighbours arrive in different
// calls, to several thousand. The result must not depend on where the input was cut.
TEST(LinearResampler16k, ChunkedInputMatchesInterpolationWithoutSeams) {
  const std::vector<float> input = ramp(48000);
  for (double rate : {48000.0, 44100.0, 22050.0, 8000.0}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{480}, size_t{4096}, size_t{4800}}) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " chunk " << chunk);
      LinearResampler16k resampler(rate);
      std::vector<float> out;
      for (size_t at = 0; at < input.size(); at += chunk) {
        // 48000 is not a multiple of 7 or 4096, so the last chunk can be shorter.
        size_t n = std::min(chunk, input.size() - at);
        auto part = resampler.process(input.data() + at, n);
        out.insert(out.end(), part.begin(), part.end());
      }
      const double step = rate / 16000.0;
      // Counts the positions before the last input sample, as an output needs a neighbour on its
      // right. At 48 kHz the step is 3 and 47999 / 3 rounds up to 16000. The tolerance of one
      // leaves the final position open.
      const size_t expected = static_cast<size_t>(std::ceil((input.size() - 1) / step));
      ASSERT_NEAR(static_cast<double>(out.size()), static_cast<double>(expected), 1.0);
      for (size_t k = 0; k < out.size(); ++k) {
        ASSERT_NEAR(out[k], interpolated(input, k * step), 1e-5) << "output " << k;
      }
    }
  }
}

// The total has the same tolerance of one as a single call, so a call that falls one short must be
// made up later; rounding may not add up over the ten calls.
TEST(LinearResampler16k, FortyEightKilohertzGivesAboutOneThirdPerCall) {
  LinearResampler16k resampler(48000);
  const std::vector<float> input = ramp(4800);
  size_t total = 0;
  for (int call = 0; call < 10; ++call) {
    auto out = resampler.process(input);
    EXPECT_NEAR(static_cast<double>(out.size()), 1600.0, 1.0) << "call " << call;
    total += out.size();
  }
  EXPECT_NEAR(static_cast<double>(total), 16000.0, 1.0);
}

TEST(LinearResampler16k, SixteenKilohertzPassesThrough) {
  LinearResampler16k resampler(16000);
  // Compared exactly: values outside -1 to 1 come back unchanged, and the last sample is not held
  // back to wait for a neighbour.
  const std::vector<float> input = {0.5f, -2.0f, 3.0f, 0.0f};  // not clamped either
  EXPECT_EQ(resampler.process(input), input);
  EXPECT_TRUE(resampler.process(std::vector<float>{}).empty());
}

// At 16000 Hz nothing is interpolated, so samples can be compared exactly. The 20480 frames do not
// divide evenly into blocks, which also checks that a remainder carries over between feeds.
TEST(MicrophoneBlockCutter, TakesChannelZeroAndCutsFullBlocks) {
  auto queue = std::make_shared<AudioBlockQueue>(256);
  MicrophoneBlockCutter cutter(16000, queue);
  constexpr size_t kChannels = 2;
  constexpr size_t kFrames = 4096;
  std::vector<float> frames(kFrames * kChannels);
  size_t next = 0;
  for (int buffer = 0; buffer < 5; ++buffer) {
    for (size_t f = 0; f < kFrames; ++f) {
      // The counter runs on across buffers, so a gap or repeat at a buffer edge breaks the
      // sequence checked below.
      frames[f * kChannels] = static_cast<float>(next++ % 1000) / 1000.0f;
      frames[f * kChannels + 1] = 0.999f;  // the second channel must never appear
    }
    cutter.feed(frames.data(), kFrames, kChannels);
  }
  cutter.feed(frames.data(), 0, kChannels);  // empty buffer: skipped
  ASSERT_EQ(queue->count(), 5 * kFrames / MicrophoneBlockCutter::blockSamples);
  // With 4000-sample blocks, 20480 frames make five blocks and leave 480 samples pending.
  EXPECT_EQ(cutter.pendingSamples(), 5 * kFrames % MicrophoneBlockCutter::blockSamples);
  size_t expect = 0;
  // An empty result from pop ends the loop once the queue is drained.
  while (auto block = queue->pop()) {
    ASSERT_EQ(block->size(), MicrophoneBlockCutter::blockSamples);
    for (float x : *block) ASSERT_EQ(x, static_cast<float>(expect++ % 1000) / 1000.0f);
  }
}

TEST(MicrophoneBlockCutter, ResamplesFortyEightKilohertzIntoBlocks) {
  auto queue = std::make_shared<AudioBlockQueue>(256);
  MicrophoneBlockCutter cutter(48000, queue);
  std::vector<float> frames = ramp(4096);
  // The same buffer is fed again and again, which is enough because this test checks counts, not
  // sample values.
  for (int i = 0; i < 12; ++i) cutter.feed(frames.data(), frames.size(), 1);
  // 12 * 4096 input samples at 48 kHz are 16384 output samples: four blocks.
  EXPECT_EQ(queue->count(), 4u);
  // 16384 - 4 * 4000 = 384; the tolerance allows for an output the resampler still holds back.
  EXPECT_NEAR(static_cast<double>(cutter.pendingSamples()), 384.0, 2.0);
}

}  // namespace
}  // namespace viza
