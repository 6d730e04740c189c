// The level preparation and the chunked log-mel front end against the numpy reference
// (reference/mel_reference.py), for tones and espeak-ng speech at the lengths that matter.
#include "engine/model/mel_front_end.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/model/mel_tables.h"
#include "engine/model/qwen_on_device_asr.h"
#include "tests/engine/model/audio_reference_support.h"

namespace engine {
namespace {

using platform::compute::half_bits;
using platform::compute::half_to_float;

constexpr size_t kDecodeTail = 256000;  // what callers keep of a longer input

struct MelCase {
  std::string name;
  std::string source;    // "empty", "tone" or "speech"
  double seconds;        // tone length, or the length speech is padded/cut to (0: as spoken)
  size_t samples;        // exact sample count when not 0
  int64_t expectChunks;  // -1: not fixed by the front end's rules
  int64_t expectTotal;
};

std::ostream& operator<<(std::ostream& os, const MelCase& c) {
  return os << c.name;
}

class MelFrontEndTest : public ::testing::TestWithParam<MelCase> {};

std::vector<float> makeInput(const MelCase& c, const std::string& folder) {
  std::vector<float> x;
  if (c.source == "tone") {
    x = engine_test::toneSignal(c.seconds > 0 ? c.seconds : double(c.samples) / 16000.0, 7);
  } else if (c.source == "speech") {
    auto spoken = engine_test::speech(
        "The quick brown fox jumps over the lazy dog while the captions keep up.",
        folder + "/speech.wav");
    EXPECT_TRUE(spoken.has_value()) << (spoken ? "" : spoken.error().describe());
    if (!spoken) return {};
    x = *spoken;
    // Longer cases repeat the speech over a quiet tone bed, so every second holds sound.
    if (c.seconds > 0) {
      auto bed = engine_test::toneSignal(c.seconds, 3);
      for (size_t i = 0; i < bed.size(); ++i) bed[i] = 0.1f * bed[i] + x[i % x.size()];
      x = std::move(bed);
    }
  }
  if (c.samples > 0) x.resize(c.samples, 0.0f);
  return x;
}

TEST_P(MelFrontEndTest, MatchesNumpyWithinHalfRounding) {
  const MelCase& c = GetParam();
  test_support::ScratchFolder folder("mel");
  std::vector<float> input = makeInput(c, folder.path());
  if (c.source == "speech") {
    ASSERT_FALSE(input.empty());
  }

  std::vector<float> prepared = QwenOnDeviceASR::prepareEvalAudio(input);
  if (prepared.size() > kDecodeTail) prepared.erase(prepared.begin(), prepared.end() - kDecodeTail);
  DftTables dft = windowedDftTables(kFftSize);
  std::vector<float> filters = slaneyMelFilterbankT(kFftSize, kMelBands, 16000.0, 0.0, 8000.0);
  std::vector<half_bits> mel(size_t(kMaxChunks * kMelChunkValues), 0xffff);
  auto ours = computeChunkedMel(prepared, {dft.cosT, dft.sinT, filters}, mel);
  ASSERT_TRUE(ours.has_value()) << ours.error().describe();

  engine_test::writeRaw(folder.file("in.f32"), input);
  auto ref = engine_test::runReference(
      "mel_reference.py", {folder.file("in.f32"), folder.file("mel.f16"), "--prepare", "--tail",
                           std::to_string(kDecodeTail), "--prepared-out", folder.file("prep.f32")});
  ASSERT_TRUE(ref.has_value()) << ref.error().describe();

  auto refPrepared = engine_test::readRaw<float>(folder.file("prep.f32"));
  ASSERT_EQ(refPrepared.size(), prepared.size());
  for (size_t i = 0; i < prepared.size(); ++i)
    ASSERT_NEAR(prepared[i], refPrepared[i], 1e-6) << "prepared sample " << i;

  EXPECT_EQ(ours->numChunks, (*ref)["chunks"].get<int64_t>());
  EXPECT_EQ(ours->validLengths, (*ref)["valid"].get<std::vector<int32_t>>());
  EXPECT_EQ(ours->totalTokens, (*ref)["total"].get<int64_t>());
  if (c.expectChunks >= 0) {
    EXPECT_EQ(ours->numChunks, c.expectChunks);
    EXPECT_EQ(ours->totalTokens, c.expectTotal);
  }

  auto refMel = engine_test::readRaw<half_bits>(folder.file("mel.f16"));
  ASSERT_EQ(refMel.size(), mel.size());
  // The reference rounds its float64 result to fp16 once; ours carries float32 products.
  // Allow one step of fp16 either side plus the float32 error of values just above the floor.
  size_t beyondOneStep = 0;
  const size_t written = size_t(ours->numChunks * kMelChunkValues);
  for (size_t i = 0; i < mel.size(); ++i) {
    if (i >= written) {
      ASSERT_EQ(mel[i], 0xffff) << "value " << i << " past the chunks was written";
      continue;
    }
    double a = half_to_float(mel[i]), b = half_to_float(refMel[i]);
    double diff = std::fabs(a - b);
    ASSERT_LE(diff, 4 * engine_test::halfUlp(b) + 1e-3)
        << "chunk " << i / kMelChunkValues << " bin " << (i % kMelChunkValues) / 100 << " frame "
        << i % 100 << ": " << a << " vs " << b;
    if (diff > engine_test::halfUlp(b)) ++beyondOneStep;
  }
  // Nearly every value is the same fp16 value or its neighbour.
  EXPECT_LE(beyondOneStep, written / 200) << beyondOneStep << " of " << written;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, MelFrontEndTest,
    ::testing::Values(MelCase{"Empty", "empty", 0, 0, 1, 7},
                      MelCase{"Tone16160", "tone", 0, 16160, 2, 14},
                      MelCase{"Tone256000", "tone", 0, 256000, 16, 208},
                      MelCase{"ToneLongerUsesLast256000", "tone", 21.3, 0, 16, 208},
                      MelCase{"SpeechAsSpoken", "speech", 0, 0, -1, 0},
                      MelCase{"Speech16160", "speech", 0, 16160, 2, 14},
                      MelCase{"SpeechLongerUsesLast256000", "speech", 19.7, 0, 16, 208}),
    [](const auto& info) { return info.param.name; });

TEST(MelFrontEnd, SilenceBecomesOneHalfSecondChunkAtTheFloor) {
  std::vector<float> prepared = QwenOnDeviceASR::prepareEvalAudio({});
  ASSERT_EQ(prepared.size(), 8000u);
  DftTables dft = windowedDftTables(kFftSize);
  auto filters = slaneyMelFilterbankT(kFftSize, kMelBands, 16000.0, 0.0, 8000.0);
  std::vector<half_bits> mel(size_t(kMaxChunks * kMelChunkValues));
  auto out = computeChunkedMel(prepared, {dft.cosT, dft.sinT, filters}, mel);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->validLengths, std::vector<int32_t>{7});
  // Every energy is at the floor: (log10(1e-10) + 4) / 4 for the 50 frames, 0 after them.
  for (int64_t m = 0; m < kMelBands; ++m) {
    for (int64_t k = 0; k < kFramesPerChunk; ++k) {
      float v = half_to_float(mel[size_t(m * kFramesPerChunk + k)]);
      ASSERT_FLOAT_EQ(v, k < 50 ? -1.5f : 0.0f) << "bin " << m << " frame " << k;
    }
  }
}

TEST(MelFrontEnd, RefusesTooFewSamplesAndSmallBuffers) {
  DftTables dft = windowedDftTables(kFftSize);
  auto filters = slaneyMelFilterbankT(kFftSize, kMelBands, 16000.0, 0.0, 8000.0);
  std::vector<half_bits> mel(size_t(kMaxChunks * kMelChunkValues));
  for (size_t n : {size_t(0), size_t(1), size_t(200)}) {
    std::vector<float> x(n, 0.1f);
    auto out = computeChunkedMel(x, {dft.cosT, dft.sinT, filters}, mel);
    ASSERT_FALSE(out.has_value()) << n;
    EXPECT_EQ(out.error().code, int(EncoderError::kTooFewSamples)) << n;
  }
  std::vector<float> x(201, 0.1f);
  EXPECT_TRUE(computeChunkedMel(x, {dft.cosT, dft.sinT, filters}, mel).has_value());
  std::vector<half_bits> small(mel.size() - 1);
  auto out = computeChunkedMel(x, {dft.cosT, dft.sinT, filters}, small);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, int(EncoderError::kBadChunkLayout));
}

// ---- Level preparation ----

struct LevelCase {
  std::string name;
  size_t samples;
  float peak;  // the block's peak (one sample), the rest a square wave of level `rms`
  float rms;
  float expectGain;  // on the non-peak samples after all steps
};

class PrepareLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(PrepareLevelTest, ScalesAsTheLevelRulesSay) {
  const LevelCase& c = GetParam();
  std::vector<float> x(c.samples);
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 2 == 0 ? 1.0f : -1.0f) * c.rms;
  x[x.size() / 2] = c.peak;
  std::vector<float> out = QwenOnDeviceASR::prepareEvalAudio(x);
  ASSERT_EQ(out.size(), std::max<size_t>(c.samples, 8000));
  EXPECT_NEAR(out[0], x[0] * c.expectGain, 1e-6);
  EXPECT_NEAR(out[x.size() / 2], std::clamp(c.peak * c.expectGain, -1.0f, 1.0f), 1e-5);
  for (size_t i = c.samples; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, PrepareLevelTest,
    ::testing::Values(
        // Block step raises to the 0.48 peak; the whole then stands at 0.48 and stays.
        LevelCase{"QuietBlockTimes4_8", 16000, 0.1f, 0.01f, 4.8f},
        // Peak 0.6: the block is left alone, and so is the whole (0.48 <= 0.6 <= 1).
        LevelCase{"LoudBlockUnchanged", 16000, 0.6f, 0.01f, 1.0f},
        // Over 1: divided by the peak before clipping.
        LevelCase{"OverOneDividedByPeak", 16000, 2.0f, 0.01f, 0.5f},
        // Too quiet for the block step (RMS below 0.0025): the whole gains at most 12.
        LevelCase{"SilentBlockWholeGainCapped", 16000, 0.02f, 0.001f, 12.0f},
        // A block shorter than 2400 samples is skipped; the whole takes 0.48 / peak.
        LevelCase{"ShortInputWholeGainOnly", 2000, 0.1f, 0.01f, 4.8f},
        // Whole peak at or below 0.001: left alone, then padded.
        LevelCase{"NearSilenceUntouched", 4000, 0.001f, 0.0005f, 1.0f}),
    [](const auto& info) { return info.param.name; });

TEST(PrepareEvalAudio, NonFiniteSamplesReadAsSilence) {
  std::vector<float> x(16000, 0.0f);
  x[10] = NAN;
  x[20] = INFINITY;
  x[30] = 0.2f;
  std::vector<float> out = QwenOnDeviceASR::prepareEvalAudio(x);
  EXPECT_EQ(out[10], 0.0f);
  EXPECT_EQ(out[20], 0.0f);
  EXPECT_NEAR(out[30], 0.48f, 1e-6);  // the only sound, raised to the common peak
}

}  // namespace
}  // namespace engine
