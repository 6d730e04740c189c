// An utterance's course through blocks of 4000 samples (250 ms).
#include <gtest/gtest.h>

#include <vector>

#include "engine/viza/utterance_steps.h"

namespace viza {
namespace {

constexpr size_t kBlock = 4000;

// Every sample has the same value, so a block can be recognised by that value inside the
// accumulated audio.
AudioBlock block(float value, size_t samples = kBlock) {
  return AudioBlock(samples, value);
}

TEST(UtteranceSteps, IdleKeepsThreeLeadInBlocksAndSpeechStartsWithThem) {
  ChannelStreamState state("시스템");
  for (int i = 1; i <= 5; ++i)
    stepIdleChannel(state, block(static_cast<float>(i)), 0.001f, false, 0);
  // Blocks 1 to 5 went in and only 3, 4 and 5 remain: the oldest is dropped first.
  ASSERT_EQ(state.preroll.size(), 3u);
  EXPECT_EQ(state.preroll.front().front(), 3.0f);
  EXPECT_FALSE(state.active);

  stepIdleChannel(state, block(9.0f), 0.02f, true, 10000);
  EXPECT_TRUE(state.active);
  EXPECT_EQ(state.speechBlocks, 1);
  EXPECT_EQ(state.audioAccum.size(), 4 * kBlock);
  EXPECT_EQ(state.audioAccum.front(), 3.0f);
  EXPECT_EQ(state.audioAccum.back(), 9.0f);
  EXPECT_TRUE(state.preroll.empty());
  EXPECT_DOUBLE_EQ(state.activeSec, 1.0);
  // The three lead-in blocks and the speech block make 1 s of audio, so the start is set back from
  // 10000 to 9000 ms. The level list holds only the speech block's 0.02, not the 0.001 of the
  // lead-in.
  EXPECT_EQ(state.utteranceStartMs, 9000u);
  EXPECT_EQ(std::vector<float>(state.bandEnergies.begin(), state.bandEnergies.end()),
            std::vector<float>{0.02f});

  // A start that would lie before the clock's beginning is 0.
  ChannelStreamState early("마이크");
  // One block of 250 ms at clock time 100 ms would start at -150 ms.
  stepIdleChannel(early, block(1.0f), 0.02f, true, 100);
  EXPECT_EQ(early.utteranceStartMs, 0u);
}

// Speech for `speechBlocks`, then silence: the number of silent blocks that ends it.
int silentBlocksToEnd(int speechBlocks) {
  ChannelStreamState state("시스템");
  stepIdleChannel(state, block(0.1f), 0.02f, true, 0);
  for (int i = 1; i < speechBlocks; ++i) {
    EXPECT_EQ(stepActiveChannel(state, block(0.1f), 0.02f, true), UtteranceStep::continues);
  }
  for (int silent = 1; silent <= 5; ++silent) {
    if (stepActiveChannel(state, block(0.0f), 0.001f, false) == UtteranceStep::ended) {
      return silent;
    }
  }
  return -1;
}

TEST(UtteranceSteps, PauseLengthThatEndsAnUtterance) {
  // Blocks of speech and the pause that ends: the length counts the silent blocks too.
  struct Case {
    int speechBlocks;
    int silentBlocks;
  };
  // The limit lies at 3 s, or 12 blocks. After 9 speech blocks, two silent ones make only 2.75 s,
  // so a third is needed; after 10, two silent ones reach 3 s and are enough.
  const Case cases[] = {{1, 3}, {8, 3}, {9, 3}, {10, 2}, {11, 2}, {20, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speechBlocks);
    EXPECT_EQ(silentBlocksToEnd(c.speechBlocks), c.silentBlocks);
  }
}

TEST(UtteranceSteps, UtteranceOfSixSecondsWithoutAPauseIsDueForASplit) {
  ChannelStreamState state("시스템");
  stepIdleChannel(state, block(0.1f), 0.02f, true, 0);
  // The opening block counts as the first, so 23 blocks make 5.75 s and the 24th reaches the 6 s
  // limit.
  for (int i = 2; i <= 23; ++i) {
    ASSERT_EQ(stepActiveChannel(state, block(0.1f), 0.02f, true), UtteranceStep::continues) << i;
  }
  EXPECT_EQ(stepActiveChannel(state, block(0.1f), 0.02f, true), UtteranceStep::splitDue);
  EXPECT_DOUBLE_EQ(state.activeSec, 6.0);
  EXPECT_EQ(state.bandEnergies.size(), 24u);
  // With these, 84 speech levels have been offered, but the list stays at its fixed capacity.
  for (int i = 0; i < 60; ++i) stepActiveChannel(state, block(0.1f), 0.03f, true);
  EXPECT_EQ(state.bandEnergies.size(), ChannelStreamState::kBandEnergyEntries);
}

TEST(UtteranceSteps, MedianOfSpeechLevels) {
  ChannelStreamState state("시스템");
  // Without any speech levels the median falls back to 0.012.
  EXPECT_EQ(medianBandEnergy(state), 0.012f);
  state.bandEnergies = {0.3f, 0.1f, 0.2f, 0.4f};
  // Sorted, the levels are 0.1, 0.2, 0.3, 0.4 and index 4 / 2 picks 0.3; the two middle values are
  // not averaged.
  EXPECT_EQ(medianBandEnergy(state), 0.3f);  // the entry at n / 2 after sorting
  state.bandEnergies = {0.3f, 0.1f, 0.2f};
  EXPECT_EQ(medianBandEnergy(state), 0.2f);
}

TEST(UtteranceSteps, DiscardRules) {
  struct Case {
    bool carryover;
    int speechBlocks;
    size_t samples;
    float median;
    bool discarded;
  };
  // The pairs sit on either side of each limit. 3200 samples (0.2 s) are just enough, while a
  // carry-over without speech needs more than 6400 (0.4 s). The level matters for a single speech
  // block only: with two, even 0.0010 is kept.
  const Case cases[] = {
      {false, 5, 3199, 0.05f, true},                                      // too short in any case
      {false, 5, 3200, 0.05f, false},   {false, 1, 8000, 0.0051f, true},  // one quiet speech block
      {false, 1, 8000, 0.0052f, false}, {false, 2, 8000, 0.0010f, false},
      {true, 0, 6400, 0.0010f, true},  // a carry-over tail without speech
      {true, 0, 6401, 0.0010f, false},  {true, 1, 6400, 0.0010f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.carryover << " " << c.speechBlocks << " " << c.samples << " " << c.median);
    ChannelStreamState state("시스템");
    state.fromCarryover = c.carryover;
    state.speechBlocks = c.speechBlocks;
    state.audioAccum.assign(c.samples, 0.1f);
    EXPECT_EQ(shouldDiscardUtterance(state, c.median), c.discarded);
  }
}

TEST(UtteranceSteps, PartialDecodeEverySecondWhileCaughtUp) {
  ChannelStreamState state("시스템");
  stepIdleChannel(state, block(0.1f), 0.02f, true, 0);
  std::vector<int> decodedAtBlock;
  // b counts the opening block too, so b / 4 is the length in seconds.
  for (int b = 2; b <= 24; ++b) {
    stepActiveChannel(state, block(0.1f), 0.02f, true);
    if (partialDecodeDue(state, true)) decodedAtBlock.push_back(b);
  }
  // At 1 s (four blocks, the second speech block long passed), 2 s, 3 s, 4 s; none past 4.8 s.
  EXPECT_EQ(decodedAtBlock, (std::vector<int>{4, 8, 12, 16}));

  ChannelStreamState behind("시스템");
  // One oversized block brings the length to 1 s at once; the next step supplies the second speech
  // block.
  stepIdleChannel(behind, block(0.1f, 16000), 0.02f, true, 0);
  stepActiveChannel(behind, block(0.1f), 0.02f, true);
  EXPECT_FALSE(partialDecodeDue(behind, false)) << "queued blocks come first";
  // The refusal above did not use up the decode: the same state is due as soon as no blocks are
  // waiting.
  EXPECT_TRUE(partialDecodeDue(behind, true));
  ChannelStreamState oneSpeechBlock("시스템");
  // 20000 samples are 1.25 s, long enough, but they came as one speech block, and a decode needs a
  // second.
  stepIdleChannel(oneSpeechBlock, block(0.1f, 20000), 0.02f, true, 0);
  EXPECT_FALSE(partialDecodeDue(oneSpeechBlock, true));
}

}  // namespace
}  // namespace viza
