// A channel's utterance reset and its voice-activity threshold.
#include <gtest/gtest.h>

#include <vector>

#include "engine/viza/channel_stream_state.h"
#include "engine/viza/voice_activity.h"

namespace viza {
namespace {

// These tests cover what one audio channel remembers between blocks and how detectVoiceActivity
// uses it to tell speech from noise. Each detection call adds its level to the channel's
// bandHistory, from which noiseFloor and then the threshold are worked out, so the number and
// order of calls affect the result. resetAfterCommit clears what belongs to one utterance but
// keeps that history and floor, and it leaves a short lead-in of audio for the next utterance.
TEST(ChannelStreamState, SpeakerFollowsTheLabel) {
  // A label that is not recognised gets the speaker "System", while the line prefix shows the
  // label as given.
  const std::pair<const char*, const char*> cases[] = {
      {"마이크", "Me"}, {"시스템", "System"}, {"iPhone", "iPhone"}, {"other", "System"}};
  for (const auto& [label, speaker] : cases) {
    ChannelStreamState state(label);
    EXPECT_EQ(state.speakerName(), speaker);
    EXPECT_EQ(state.linePrefix(), std::string("[") + label + "] ");
  }
}

TEST(ChannelStreamState, ResetAfterCommitKeepsTheLeadInAndTheHistory) {
  struct Case {
    size_t accumulated;
    bool blockGiven;
    std::vector<size_t> prerollSizes;
    // Used only when fewer than 8000 samples were gathered; for longer utterances the test
    // computes the first kept sample from accumulated.
    float firstPrerollSample;
  };
  // Samples of the utterance are numbered, so the lead-in shows which ones it kept.
  const Case cases[] = {
      {12000, true, {4000, 4000}, 4000.0f},  // the last 8000, the given block unused
      {8000, false, {4000, 4000}, 0.0f},
      {7999, true, {10}, -1.0f},  // shorter: the given block
      {7999, false, {}, 0.0f},
      {0, true, {10}, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.accumulated << (c.blockGiven ? " with" : " without"));
    ChannelStreamState state("시스템");
    // Fields are given values that differ from their cleared state, so one that the reset forgets
    // shows up below.
    state.active = state.fromCarryover = true;
    state.chunkId = 3;
    state.speechBlocks = 9;
    state.silentBlocks = 2;
    state.activeSec = 5;
    for (size_t i = 0; i < c.accumulated; ++i) state.audioAccum.push_back(static_cast<float>(i));
    state.bandEnergies = {0.1f, 0.2f};
    state.bandHistory = {0.3f};
    state.noiseFloor = 0.005f;
    state.lastPartialText = "partial";
    state.lastPartialTokens = {1, 2};
    state.lastEmittedPartial = "[시스템] partial";
    state.lastCommittedText = "done";
    state.lastDecodedSamples = 16000;
    state.lastUtteranceEndMs = 5;
    // Two successive texts that agree on "a b" give the text tracker a past, which the reset must
    // clear.
    state.textLA2.update("a b", false);
    state.textLA2.update("a b c", false);
    // The block is filled with -1, a value the numbered samples never have, so its origin can be
    // told from its first sample.
    state.resetAfterCommit(
        c.blockGiven ? std::optional<AudioBlock>(AudioBlock(10, -1.0f)) : std::nullopt,
        c.blockGiven ? std::optional<uint64_t>(777) : std::nullopt);
    std::vector<size_t> sizes;
    for (const AudioBlock& block : state.preroll) sizes.push_back(block.size());
    EXPECT_EQ(sizes, c.prerollSizes);
    if (!state.preroll.empty()) {
      EXPECT_EQ(state.preroll.front().front(), c.accumulated >= 8000
                                                   ? static_cast<float>(c.accumulated - 8000)
                                                   : c.firstPrerollSample);
    }
    EXPECT_FALSE(state.active || state.fromCarryover);
    EXPECT_EQ(state.chunkId + state.speechBlocks + state.silentBlocks, 0);
    EXPECT_EQ(state.activeSec, 0);
    // The end time is replaced only when one is passed; otherwise the old value of 5 stays.
    EXPECT_EQ(state.lastUtteranceEndMs, c.blockGiven ? 777u : 5u);
    EXPECT_TRUE(state.audioAccum.empty() && state.bandEnergies.empty());
    EXPECT_TRUE(state.lastPartialText.empty() && state.lastPartialTokens.empty() &&
                state.lastEmittedPartial.empty());
    EXPECT_EQ(state.lastDecodedSamples, 0u);
    EXPECT_TRUE(state.textLA2.committedTokens().empty());
    // The level history, the noise floor and the last committed text outlive the utterance, so the
    // next one does not have to learn the background again.
    EXPECT_EQ(state.bandHistory.size(), 1u);
    EXPECT_EQ(state.noiseFloor, 0.005f);
    EXPECT_EQ(state.lastCommittedText, "done");
  }
}

TEST(VoiceActivity, FirstSevenBlocksUseTheWarmUpThreshold) {
  ChannelStreamState state("시스템");
  for (int block = 1; block <= 7; ++block) {
    SCOPED_TRACE(block);
    const VoiceActivity below = detectVoiceActivity(state, 0.0057f, 0.0057f, false);
    // During warm-up the floor is fixed at 0.004, and 1.45 x 0.004 = 0.0058.
    EXPECT_FLOAT_EQ(below.threshold, 0.0058f);
    EXPECT_EQ(state.noiseFloor, 0.004f);
    EXPECT_FALSE(below.isSpeech);
    // Each pass calls the detector twice, and both calls add a level. Removing the first keeps the
    // history at one level per pass, seven after the loop, all of them 0.0058.
    state.bandHistory.pop_back();  // look at the same block count again
    // A level equal to the threshold counts as speech.
    EXPECT_TRUE(detectVoiceActivity(state, 0.0058f, 0.0f, false).isSpeech);
  }
  // The eighth level switches to the estimate: 1.45 x the 5 % level, within the bounds.
  const VoiceActivity eighth = detectVoiceActivity(state, 0.0058f, 0.0f, false);
  EXPECT_FLOAT_EQ(state.noiseFloor, 0.0058f);
  EXPECT_FLOAT_EQ(eighth.threshold, 1.45f * 0.0058f);
}

TEST(VoiceActivity, NoiseFloorAndThresholdBounds) {
  struct Case {
    float quietLevel;  // every level of the history
    bool micInBoth;
    float noiseFloor;
    float threshold;
  };
  // The floor is held within 0.0018 and 0.0085, and the threshold within 0.0046 and 0.0105. A
  // level of 0.02 gives a floor of 0.0085; 1.45 times that is 0.0123, cut to 0.0105. With the
  // microphone in both mode the lower bound of the threshold is 0.0052.
  const Case cases[] = {
      {0.001f, false, 0.0018f, 0.0046f},  // 0.00261 raised to the lower bound
      {0.001f, true, 0.0018f, 0.0052f},   // the microphone with system audio
      {0.0034f, false, 0.0034f, 0.00493f}, {0.0034f, true, 0.0034f, 0.0052f},
      {0.007f, false, 0.007f, 0.0101500f}, {0.02f, false, 0.0085f, 0.0105f},  // both bounds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.quietLevel << (c.micInBoth ? " mic in both" : ""));
    ChannelStreamState state("마이크");
    VoiceActivity result;
    // Twenty equal levels get well past the warm-up and make the low percentile equal to that
    // level; only the last result is checked.
    for (int i = 0; i < 20; ++i) result = detectVoiceActivity(state, c.quietLevel, 0, c.micInBoth);
    EXPECT_FLOAT_EQ(state.noiseFloor, c.noiseFloor);
    EXPECT_NEAR(result.threshold, c.threshold, 1e-6);
    EXPECT_EQ(result.isSpeech, c.quietLevel >= result.threshold);
  }
}

TEST(VoiceActivity, HistoryKeepsEightyLevelsAndThePeakCounts) {
  ChannelStreamState state("시스템");
  for (int i = 0; i < 100; ++i) detectVoiceActivity(state, 0.003f, 0, false);
  EXPECT_EQ(state.bandHistory.size(), 80u);
  // 1.45 x 0.003 = 0.00435 lies under the lower bound, so the threshold is 0.0046.
  const float threshold = 1.45f * 0.003f < 0.0046f ? 0.0046f : 1.45f * 0.003f;
  // With a level of 0 only the peak can decide. It has to reach 1.18 x 0.0046 = 0.00543, and the
  // two calls lie just above and just below that.
  EXPECT_TRUE(detectVoiceActivity(state, 0.0f, 1.18f * threshold + 1e-6f, false).isSpeech);
  EXPECT_FALSE(detectVoiceActivity(state, 0.0f, 1.18f * threshold - 1e-5f, false).isSpeech);
}

TEST(VoiceActivity, QuietTailOfLoudSpeechIsNotSpeech) {
  // Builds an utterance under way over a quiet background: 2.2 seconds active with six loud
  // levels, just enough for the guard on quiet tails to apply.
  auto loudState = [] {
    ChannelStreamState state("시스템");
    for (int i = 0; i < 20; ++i) detectVoiceActivity(state, 0.002f, 0, false);
    state.active = true;
    state.activeSec = 2.2;
    state.bandEnergies = {0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f};  // p75 0.05
    return state;
  };
  struct Case {
    float level, peak;
    bool isSpeech;
    float threshold;
  };
  // With p75 at 0.05 the guard's limits are 0.38 x 0.05 = 0.019 for the level and 0.45 x 0.05 =
  // 0.0225 for the peak. A level of 0.0189 is over the threshold of 0.018 but is refused while the
  // peak is also low.
  const Case cases[] = {
      {0.0189f, 0.0f, false, 0.018f},    // below 0.38 x p75 with a low peak
      {0.0189f, 0.0226f, true, 0.018f},  // the peak reaches 0.45 x p75: the level test decides
      {0.0191f, 0.0f, true, 0.018f},
      {0.0179f, 0.0f, false, 0.018f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << c.peak);
    // A fresh state for each row, since a detection call changes the history.
    ChannelStreamState state = loudState();
    const VoiceActivity result = detectVoiceActivity(state, c.level, c.peak, false);
    EXPECT_EQ(result.isSpeech, c.isSpeech);
    EXPECT_NEAR(result.threshold, c.threshold, 1e-6);
  }
  // Too early in the utterance, or too few levels: the guard does not apply.
  ChannelStreamState early = loudState();
  // The same level of 0.0189 that was refused above now passes, once with 0.1 second less of
  // activity and once with five levels instead of six.
  early.activeSec = 2.1;
  EXPECT_TRUE(detectVoiceActivity(early, 0.0189f, 0, false).isSpeech);
  ChannelStreamState few = loudState();
  few.bandEnergies.pop_back();
  EXPECT_TRUE(detectVoiceActivity(few, 0.0189f, 0, false).isSpeech);
}

}  // namespace
}  // namespace viza
