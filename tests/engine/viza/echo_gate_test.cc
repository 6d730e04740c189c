// The microphone's echo gate and the system audio history behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/echo_gate.h"

namespace viza {
namespace {

// Deterministic broadband noise of the given amplitude.
std::vector<float> noise(size_t samples, float amplitude, uint32_t seed) {
  std::vector<float> out(samples);
  for (float& s : out) {
    // Unsigned arithmetic wraps, so a given seed yields the same sequence on each run.
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly and map to [-1, 1): 0 gives -1, and 8388608 gives 0.
    s = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

TEST(EchoGate, SystemHistoryKeepsTheLastSecondAndLoudBlocksCountAsSpeech) {
  EchoGateState state;
  const std::vector<float> block = noise(4000, 0.1f, 1);
  // Just under the speech threshold: the samples are stored, but the speech time stays at 0.
  recordSystemBlock(state, block, 0.0049f, 3.0);
  // The length is fixed even though only 4000 samples were recorded; the newest ones sit at the
  // end.
  EXPECT_EQ(state.systemHistory.size(), EchoGateState::kHistorySamples);
  EXPECT_EQ(std::vector<float>(state.systemHistory.end() - 4000, state.systemHistory.end()), block);
  EXPECT_EQ(state.lastSystemSpeechAt, 0.0);
  recordSystemBlock(state, block, 0.005f, 4.0);
  EXPECT_EQ(state.lastSystemSpeechAt, 4.0);
  EXPECT_EQ(state.lastSystemLevel, 0.005f);

  // The gate stays on for a short while after the last system speech at 4.0: still at 0.44 s, no
  // longer at 0.46 s.
  const std::pair<double, bool> window[] = {{4.0, true}, {4.44, true}, {4.46, false}};
  for (const auto& [now, applies] : window) EXPECT_EQ(echoGateApplies(state, now), applies) << now;
}

TEST(EchoGate, PureEchoIsMuted) {
  EchoGateState state;
  const std::vector<float> played = noise(16000, 0.3f, 7);
  recordSystemBlock(state, played, AudioDSP::speechBandRMS(played), 1.0);
  // The microphone hears exactly the newest 4000 samples played, with no other sound mixed in.
  AudioBlock mic(played.end() - 4000, played.end());
  const float level = applyEchoGate(state, mic, AudioDSP::speechBandRMS(mic));
  EXPECT_EQ(level, kMutedLevel);
  EXPECT_EQ(mic, AudioBlock(4000, 0.0f));
}

TEST(EchoGate, UserOverSilentSpeakersIsKeptUnlessQuiet) {
  struct Case {
    float amplitude;
    bool kept;
  };
  // Uniform noise has an RMS of amplitude / sqrt(3), so over the full band these are about 0.289
  // and 0.0115, one on each side of the floor.
  const Case cases[] = {{0.5f, true}, {0.02f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amplitude);
    EchoGateState state;  // silent history: nothing to cancel, the gate is its floor 0.038
    AudioBlock mic = noise(4000, c.amplitude, 3);
    const AudioBlock original = mic;
    const float before = AudioDSP::speechBandRMS(mic);
    const float level = applyEchoGate(state, mic, before);
    if (c.kept) {
      EXPECT_FLOAT_EQ(level, before);
      EXPECT_EQ(mic, original);
    } else {
      EXPECT_EQ(level, kMutedLevel);
      EXPECT_EQ(mic, AudioBlock(4000, 0.0f));
    }
  }
}

TEST(EchoGate, EchoGainFollowsQuietMicrophoneBlocks) {
  struct Case {
    float systemLevel, micLevel, gain;
  };
  // From a start of 0.35 the gain moves a tenth of the way towards microphone level / system
  // level. In the first row the ratio is 0.02 / 0.1 = 0.2, giving 0.315 + 0.02 = 0.335; in the
  // second, 0.01 is raised to 0.05, giving 0.32.
  const Case cases[] = {
      {0.1f, 0.02f, 0.9f * 0.35f + 0.1f * 0.2f},
      {0.1f, 0.001f, 0.9f * 0.35f + 0.1f * 0.05f},  // ratio raised to its floor
      {0.1f, 0.089f, 0.9f * 0.35f + 0.1f * 0.85f},  // and capped
      {0.1f, 0.09f, 0.35f},                         // not quieter than 0.9 x S
      {0.008f, 0.001f, 0.35f},                      // system too quiet to learn from
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.systemLevel << " " << c.micLevel);
    EchoGateState state;
    state.lastSystemLevel = c.systemLevel;
    // The samples are silent on purpose: the gain is learned from the level passed in.
    AudioBlock mic(4000, 0.0f);
    applyEchoGate(state, mic, c.micLevel);
    EXPECT_FLOAT_EQ(state.echoGain, c.gain);
  }
}

TEST(EchoGate, PeakOfThirds) {
  std::vector<float> block(4000, 0.0f);
  const std::vector<float> loud = noise(1333, 0.4f, 9);
  std::copy(loud.begin(), loud.end(), block.begin() + 2 * 1333);
  // 4000 / 3 is 1333, and the last part also takes the spare sample, so it covers 2666 to 3999.
  const float third = AudioDSP::speechBandRMS(std::span<const float>(block).subspan(2 * 1333));
  EXPECT_GT(third, 0.01f);
  EXPECT_FLOAT_EQ(peakLevelOfThirds(block, 0.001f), third);
  // The level passed in is a lower bound for the result.
  EXPECT_FLOAT_EQ(peakLevelOfThirds(block, 1.0f), 1.0f);
  // Nearly all of the loud part is still present, yet at this length the given level comes back
  // unchanged.
  const std::vector<float> shortBlock(block.begin(), block.begin() + 3998);
  EXPECT_FLOAT_EQ(peakLevelOfThirds(shortBlock, 0.001f), 0.001f);
}

}  // namespace
}  // namespace viza
