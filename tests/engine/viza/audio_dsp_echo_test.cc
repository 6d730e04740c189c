// Speaker echo in the microphone: lag search, subtraction, coherence, and the envelope routine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/audio_dsp_echo.h"
#include "engine/viza/pexa.h"
#include "tests/engine/viza/audio_dsp_numpy.h"
#include "tests/engine/viza/audio_dsp_signals.h"

namespace {

using audio_dsp_test::smoothNoise;
using audio_dsp_test::whiteNoise;

constexpr size_t kBlock = 4000;     // 250 ms
constexpr size_t kHistory = 16000;  // 1 s

// The microphone hears the system audio `delay` samples late, scaled, plus its own noise.
std::vector<float> delayedEcho(const std::vector<float>& history, size_t delay, float scale,
                               float ownNoise, size_t block = kBlock) {
  // The start is counted back from the end of the history, so block + delay must not exceed its
  // size or the unsigned subtraction wraps. A block of 4000 with delay 1000 starts at 16000 - 4000
  // - 1000 = 11000, and delay 12000, the largest for that block, starts at 0.
  const size_t start = history.size() - block - delay;
  std::vector<float> mic(history.begin() + static_cast<std::ptrdiff_t>(start),
                         history.begin() + static_cast<std::ptrdiff_t>(start + block));
  // With ownNoise 0 the noise is still drawn, at amplitude 1, but the loop below puts 0 in its
  // place, so the microphone is then an exact scaled copy of the history. Seed 77 is used for no
  // history in these tests.
  const auto noise = whiteNoise(block, ownNoise == 0.0f ? 1.0f : ownNoise, 77);
  for (size_t i = 0; i < block; ++i) mic[i] = scale * mic[i] + (ownNoise == 0.0f ? 0.0f : noise[i]);
  return mic;
}

// Returns 0 for an empty vector. A NaN sample is skipped, because std::max keeps its first
// argument when the comparison is false, so finiteness has to be checked separately.
float peakMagnitude(const std::vector<float>& x) {
  float peak = 0.0f;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  return peak;
}

TEST(EchoSuppression, FindsTheLagAndCancelsAPureEcho) {
  const auto history = smoothNoise(kHistory, 0.2f, 1);
  const auto mic = delayedEcho(history, 1000, 1.0f, 0.0f);
  // The lag is an index into the history where the matching stretch begins, not the delay itself:
  // a delay of 1000 is reported as 11000. A larger delay therefore means a smaller lag.
  EXPECT_EQ(AudioDSP::detail::findEchoLag(mic, history), kHistory - kBlock - 1000);
  const auto result = AudioDSP::suppressSpeakerEchoFromMic(mic, history);
  ASSERT_EQ(result.cleaned.size(), mic.size());
  EXPECT_LT(peakMagnitude(result.cleaned), 1e-4f);
  EXPECT_NEAR(result.echoCoherence, 1.0f, 1e-3f);
}

// Lags on and off the coarse grid, at both ends of the 200 ms search, for blocks of several sizes.
TEST(EchoSuppression, LagTable) {
  // Delay 3200 is exactly 200 ms and is the last one that must be found. The 320-sample block is
  // the shortest the suppressor works on, since 319 samples pass through unchanged in a later
  // test. The last row has its echo at history index 0, far outside the search.
  struct Case {
    size_t delay, block;
  } cases[] = {{0, kBlock},    {1, kBlock},    {8, kBlock},    {16, kBlock},
               {999, kBlock},  {1000, kBlock}, {1007, kBlock}, {3199, kBlock},
               {3200, kBlock}, {500, 320},     {2000, 1600},   {12000, 4000}};
  const auto history = smoothNoise(kHistory, 0.2f, 2);
  for (const auto& c : cases) {
    const auto mic = delayedEcho(history, c.delay, 0.6f, 0.0f, c.block);
    // The subtraction is done in size_t before the cast, so a new row needs block + delay of at
    // most 16000. The last row gives exactly 0.
    const int64_t expected = static_cast<int64_t>(kHistory - c.block - c.delay);
    const int64_t lag = AudioDSP::detail::findEchoLag(mic, history);
    // An exact lag and full cancellation are required only inside the search range. For delay
    // 12000 just the lower bound is checked, 16000 - 4000 - 3200 = 8800.
    if (c.delay <= 3200) {
      EXPECT_EQ(lag, expected) << "delay " << c.delay << " block " << c.block;
      const auto result = AudioDSP::suppressSpeakerEchoFromMic(mic, history);
      EXPECT_GT(result.echoCoherence, 0.99f) << "delay " << c.delay;
      EXPECT_LT(peakMagnitude(result.cleaned), 1e-4f) << "delay " << c.delay;
    } else {
      // Beyond the search range the lag stays within the last 200 ms.
      EXPECT_GE(lag, static_cast<int64_t>(kHistory - c.block - 3200)) << "delay " << c.delay;
    }
  }
}

TEST(EchoSuppression, EchoUnderTheUsersOwnVoice) {
  const auto history = smoothNoise(kHistory, 0.2f, 3);
  // The echo is half the history plus noise that is not in the history, so subtraction can remove
  // the first part only. The fitted gain has to come out near 0.5 for the remaining level to match
  // the noise alone.
  const auto mic = delayedEcho(history, 1600, 0.5f, 0.05f);
  const auto result = AudioDSP::suppressSpeakerEchoFromMic(mic, history);
  EXPECT_EQ(AudioDSP::detail::findEchoLag(mic, history), kHistory - kBlock - 1600);
  // What is left is about the user's own noise (amplitude 0.05, level about 0.029).
  EXPECT_NEAR(AudioDSP::rms(result.cleaned), 0.05f / std::sqrt(3.0f), 0.005f);
  // The bound is looser than the 0.99 used for pure echoes because the user's noise is part of the
  // microphone signal and lowers the correlation.
  EXPECT_GT(result.echoCoherence, 0.6f);
}

// A room smears the waveform but keeps the loudness contour: with only a weak direct echo the
// waveform correlation is low, and the matching 10 ms envelope still marks the block as echo.
TEST(EchoSuppression, ReverberantEchoReadsThroughTheEnvelope) {
  auto history = smoothNoise(kHistory, 0.2f, 8);
  // One loudness value per 160 samples, which is 10 ms. The extra entry covers a partial last
  // frame when the length is not a multiple of 160.
  const auto contour = whiteNoise(kHistory / 160 + 1, 1.0f, 9);
  // The offset 1.1 exceeds the contour's amplitude of 1, so the gain stays positive and the
  // contour changes the loudness without flipping the sign of the waveform.
  for (size_t i = 0; i < kHistory; ++i) history[i] *= 1.1f + contour[i / 160];
  // 16000 - 4000 - 800 = 11200 is a multiple of 160 (70 frames), so the 10 ms frames of the
  // microphone block line up with the steps of the contour. A delay that is not a multiple of 160
  // would smear each step over two frames.
  const size_t start = kHistory - kBlock - 800;
  auto mic = smoothNoise(kBlock, 0.2f, 10);
  for (size_t i = 0; i < kBlock; ++i) {
    // The main part is separate noise from seed 10 that shares only the loudness contour with the
    // history. The 0.3 share of the real history is what lets the waveform search still find the
    // exact lag checked below.
    mic[i] = mic[i] * (1.1f + contour[(start + i) / 160]) + 0.3f * history[start + i];
  }
  const auto result = AudioDSP::suppressSpeakerEchoFromMic(mic, history);
  EXPECT_EQ(AudioDSP::detail::findEchoLag(mic, history), static_cast<int64_t>(start));
  // The waveform alone correlates at about 0.3.
  EXPECT_GT(result.echoCoherence, 0.6f);
}

// The search always settles on some best lag, even for unrelated noise, so a small chance
// correlation may be subtracted. The checks therefore allow a loss of up to a fifth of the level
// instead of asking for identical samples.
TEST(EchoSuppression, UnrelatedSoundIsKept) {
  const auto history = smoothNoise(kHistory, 0.2f, 4);
  const auto mic = smoothNoise(kBlock, 0.2f, 99);
  const auto result = AudioDSP::suppressSpeakerEchoFromMic(mic, history);
  EXPECT_LT(result.echoCoherence, 0.5f);
  EXPECT_GT(AudioDSP::rms(result.cleaned), 0.8f * AudioDSP::rms(mic));
}

TEST(EchoSuppression, GainIsLimited) {
  const auto history = smoothNoise(kHistory, 0.05f, 5);
  // Scale 4 lies above the gain limit of 2.5, so 1.5 times the reference is left over, or 0.375 of
  // the microphone's level.
  const auto mic = delayedEcho(history, 400, 4.0f, 0.0f);
  const auto result = AudioDSP::suppressSpeakerEchoFromMic(mic, history);
  // Only 2.5 of the 4 times the reference is taken away.
  EXPECT_NEAR(AudioDSP::rms(result.cleaned), 1.5f / 4.0f * AudioDSP::rms(mic), 1e-3f);
}

// Each row trips one of the conditions under which the suppressor returns its input as it is, with
// coherence exactly 0. Most rows sit just past a limit, such as 319 samples against 320, or 3999
// history samples against a block of 4000.
TEST(EchoSuppression, PassesTheBlockUnchanged) {
  const auto history = smoothNoise(kHistory, 0.2f, 6);
  const auto mic = delayedEcho(history, 1000, 1.0f, 0.0f);
  const std::vector<float> silentHistory(kHistory, 0.0f);
  const std::vector<float> quietHistory(kHistory, 0.0019f);
  const std::vector<float> quietMic(kBlock, 0.0004f);
  const std::span<const float> shortMic(mic.data(), 319);
  const std::span<const float> shortHistory(history.data(), kBlock - 1);
  // The spans only borrow the vectors declared above, so those must outlive the table.
  struct Case {
    const char* name;
    std::span<const float> mic, history;
  } cases[] = {{"silent history", mic, silentHistory},
               {"history below 0.002", mic, quietHistory},
               {"mic below 0.0005", quietMic, history},
               {"block under 20 ms", shortMic, history},
               {"history shorter than the block", mic, shortHistory},
               {"no block", {}, history}};
  for (const auto& c : cases) {
    const auto result = AudioDSP::suppressSpeakerEchoFromMic(c.mic, c.history);
    EXPECT_EQ(result.echoCoherence, 0.0f) << c.name;
    // The form of std::equal with both end iterators also compares lengths, so a shortened or
    // padded result fails. In the empty row both ranges are empty and count as equal.
    EXPECT_TRUE(
        std::equal(result.cleaned.begin(), result.cleaned.end(), c.mic.begin(), c.mic.end()))
        << c.name;
  }
}

TEST(EchoSuppression, NonFiniteSamplesCountAsSilence) {
  auto history = smoothNoise(kHistory, 0.2f, 7);
  auto mic = delayedEcho(history, 1000, 1.0f, 0.0f);
  // This sample lies inside the block being matched. Read as 0, it is one wrong sample in 4000,
  // which is why the coherence can still be required to exceed 0.99. The infinity at history index
  // 100 lies well before the true echo at 11000.
  mic[10] = std::numeric_limits<float>::quiet_NaN();
  history[100] = std::numeric_limits<float>::infinity();
  const auto result = AudioDSP::suppressSpeakerEchoFromMic(mic, history);
  EXPECT_TRUE(std::isfinite(result.echoCoherence));
  // Checked sample by sample because peakMagnitude would skip a NaN.
  for (float v : result.cleaned) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GT(result.echoCoherence, 0.99f);
}

// Frame-level Pearson correlation over reshaped frames, with the guard term in the denominator
// that keeps near-constant envelopes from dividing by zero.
constexpr const char* kEnvelopeScript = R"(
mic, ref, lengths = ins[0].astype(np.float64), ins[1].astype(np.float64), ins[2].astype(np.int64)
result, pos = [], 0
for n in lengths:
    m, r = mic[pos:pos + n], ref[pos:pos + n]; pos += n
    f = n // 160
    lm = np.sqrt(np.mean(m[:f * 160].reshape(f, 160) ** 2, axis=1))
    lr = np.sqrt(np.mean(r[:f * 160].reshape(f, 160) ** 2, axis=1))
    dm, dr = lm - lm.mean(), lr - lr.mean()
    result.append(max(0.0, np.sum(dm * dr) / np.sqrt(np.sum(dm * dm) * np.sum(dr * dr) + 1e-8)))
)";

TEST(EnvelopeAndSubtract, CorrelationMatchesNumpy) {
  struct Case {
    const char* name;
    std::vector<float> mic, ref;
  };
  std::vector<Case> cases;
  // 640 samples make 4 frames, the fewest for which an envelope is computed. 799 also makes 4
  // frames and leaves 159 samples that do not count towards the envelope but must still be
  // subtracted.
  for (size_t n : {640, 799, 1600, 4000}) {
    // Shared loudness contour (correlated), independent contours, and opposite ones.
    auto contour = whiteNoise(n / 160 + 1, 1.0f, static_cast<uint32_t>(n));
    auto mic = whiteNoise(n, 0.1f, 1);
    auto ref = whiteNoise(n, 0.1f, 2);
    // The copy must be taken before the loop scales ref, so that flipped gets only the opposite
    // contour.
    auto flipped = ref;
    for (size_t i = 0; i < n; ++i) {
      mic[i] *= 1.5f + contour[i / 160];
      ref[i] *= 1.5f + contour[i / 160];
      // Where the microphone gets louder this reference gets quieter, so the raw correlation is
      // negative and the expected result is clamped to 0.
      flipped[i] *= 1.5f - contour[i / 160];
    }
    cases.push_back({"shared contour", mic, ref});
    cases.push_back({"independent", whiteNoise(n, 0.1f, 3), whiteNoise(n, 0.1f, 4)});
    cases.push_back({"opposite contour", mic, flipped});
  }
  // The cases are laid end to end and the script cuts them apart again by length, so all three
  // arrays must be filled in the same order. The lengths travel as floats, which hold integers of
  // this size exactly.
  std::vector<float> mics, refs, lengths;
  for (const auto& c : cases) {
    mics.insert(mics.end(), c.mic.begin(), c.mic.end());
    refs.insert(refs.end(), c.ref.begin(), c.ref.end());
    lengths.push_back(static_cast<float>(c.mic.size()));
  }
  const auto expected = audio_dsp_test::runNumpy(kEnvelopeScript, {mics, refs, lengths});
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto n = static_cast<int64_t>(c.mic.size());
    // One element more than the capacity passed to the routine; the 9 in it must survive the call.
    std::vector<float> out(c.mic.size() + 1, 9.0f);
    const float e = zelo_pexa_aec_envelope_and_subtract_f32(c.mic.data(), n, c.ref.data(), n,
                                                            out.data(), n, 0.5f);
    EXPECT_NEAR(e, expected[i], 1e-4) << c.name << " n=" << n;
    // Exact equality is possible because multiplying by 0.5 does not round here, so a fused and a
    // separate multiply and subtract give the same float. Another gain might need a tolerance.
    for (int64_t k = 0; k < n; ++k) ASSERT_EQ(out[k], c.mic[k] - 0.5f * c.ref[k]) << c.name;
    EXPECT_EQ(out.back(), 9.0f) << c.name << ": wrote past the capacity";
  }
}

TEST(EnvelopeAndSubtract, CountsAliasingAndDegenerateInputs) {
  const auto mic = whiteNoise(1600, 0.1f, 1);
  const auto ref = whiteNoise(1600, 0.1f, 2);
  std::vector<float> out(1600, 0.0f);
  // Below 640 samples only the subtraction happens.
  EXPECT_EQ(zelo_pexa_aec_envelope_and_subtract_f32(mic.data(), 639, ref.data(), 1600, out.data(),
                                                    1600, 1.0f),
            0.0f);
  // The smallest of the counts rules: with 639 microphone samples, index 638 is the last one
  // written and index 639 keeps its initial 0.
  EXPECT_EQ(out[638], mic[638] - ref[638]);
  EXPECT_EQ(out[639], 0.0f);
  EXPECT_EQ(
      zelo_pexa_aec_envelope_and_subtract_f32(mic.data(), 0, ref.data(), 5, out.data(), 5, 1.0f),
      0.0f);
  EXPECT_EQ(zelo_pexa_aec_envelope_and_subtract_f32(nullptr, 5, ref.data(), 5, out.data(), 5, 1.0f),
            0.0f);

  // Writing over the microphone buffer gives the same result as a separate output.
  const float separate = zelo_pexa_aec_envelope_and_subtract_f32(mic.data(), 1600, ref.data(), 1600,
                                                                 out.data(), 1600, 0.7f);
  // A copy, because the call overwrites its own input and mic is needed again below.
  auto inPlace = mic;
  const float aliased = zelo_pexa_aec_envelope_and_subtract_f32(inPlace.data(), 1600, ref.data(),
                                                                1600, inPlace.data(), 1600, 0.7f);
  EXPECT_EQ(aliased, separate);
  EXPECT_EQ(inPlace, out);

  // A non-finite gain subtracts nothing.
  std::vector<float> untouched(1600);
  zelo_pexa_aec_envelope_and_subtract_f32(mic.data(), 1600, ref.data(), 1600, untouched.data(),
                                          1600, std::numeric_limits<float>::quiet_NaN());
  // The output started as zeros, so equality with mic shows that the samples are still written
  // when the gain is NaN; the gain just acts as 0.
  EXPECT_EQ(untouched, mic);
}

}  // namespace
