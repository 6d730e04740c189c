// The forced split and the phantom-tail check of the live session with a scripted aligner: a cut
// at the word boundary the aligner names, the quietest point when it names none or is missing,
// and the tail filter only over a quiet end of a long enough utterance.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/viza/split_windows.h"
#include "tests/engine/viza/session_stream_rig.h"

namespace viza {
namespace {

using namespace viza::testing;  // NOLINT: the rig's helpers read better unqualified

constexpr size_t kSixSeconds = 96000;

// A constant block: no energy in the speech band (silence to the session), yet its plain root
// mean square is `level`.
AudioBlock steady(size_t samples, float level) {
  return AudioBlock(samples, level);
}

AudioBlock toneOf(size_t samples) {
  AudioBlock block = tone();
  block.resize(samples);
  for (size_t i = kBlock; i < samples; ++i) block[i] = block[i % kBlock];
  return block;
}

TEST(QuietTail, OnlyTheLastFourTenthsOfALongEnoughUtteranceCount) {
  struct Case {
    const char* name;
    size_t loudSamples;
    size_t quietSamples;
    float quietLevel;
    bool wanted;
  };
  const Case cases[] = {
      {"7999 samples", 1599, 6400, 0.0034f, false},
      {"8000 samples", 1600, 6400, 0.0034f, true},
      {"just below 0.0035", 1600, 6400, 0.00349f, true},
      {"just above 0.0035", 1600, 6400, 0.00351f, false},
      {"loud audio before the last 6400", 20000, 6400, 0.0f, true},
      {"loud audio inside the last 6400", 20000, 6000, 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples = toneOf(c.loudSamples);
    samples.insert(samples.end(), c.quietSamples, c.quietLevel);
    EXPECT_EQ(quietTailWantsPhantomCheck(samples), c.wanted);
  }
}

// The decodes of 160 tokens (finishing and split decodes), by sample count.
struct FinishDecodes {
  std::vector<size_t> samples;
};

TEST(ForcedSplit, CutsAtTheAlignersWordBoundaryElseAtTheValley) {
  struct Case {
    const char* name;
    bool aligner;
    std::string fullText;  // the decode of the whole utterance at the split
    std::optional<engine::WordAlignedSplit> cut;
    size_t lastBlockSamples;  // makes the utterance longer than 6 s at its split
    size_t splitAsks;
    double minSec;
    double maxSec;
  };
  const Case cases[] = {
      {"cut at 2.5 s",
       true,
       "alpha beta gamma delta",
       {{"alpha beta", 40000}},
       kBlock,
       1,
       3.6,
       5.2},
      {"cut at 6.5 s of 9 s",
       true,
       "alpha beta gamma delta",
       {{"alpha beta", 104000}},
       52000,
       1,
       4.0,
       8.2},
      {"aligner names no cut", true, "alpha beta gamma delta", std::nullopt, kBlock, 1, 3.6, 5.2},
      {"a cut past the end",
       true,
       "alpha beta gamma delta",
       {{"alpha beta", 96000}},
       kBlock,
       1,
       3.6,
       5.2},
      {"nothing decoded", true, "", {{"alpha beta", 40000}}, kBlock, 0, 0, 0},
      {"no aligner", false, "alpha beta gamma delta", {{"alpha beta", 40000}}, kBlock, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig("system");
    rig.alignerLoads = c.aligner;
    if (c.aligner) rig.store.folders["fa"] = "/m/fa";
    const size_t total = 23 * kBlock + c.lastBlockSamples;
    FinishDecodes decodes;
    rig.engineLog->textFor = [&](size_t n, int tokens) -> std::string {
      if (tokens != 160) return "";
      decodes.samples.push_back(n);
      if (n == total) return c.fullText;
      return "line of " + std::to_string(n);
    };
    rig.engineLog->splitFor = [&](const EngineLog::SplitAsk&) { return c.cut; };
    std::vector<AudioBlock> blocks = script({{23, true}});
    blocks.push_back(toneOf(c.lastBlockSamples));
    for (const AudioBlock& b : script({{3, false}})) blocks.push_back(b);
    const auto seen = rig.run(blocks);

    const auto& asks = rig.engineLog->splitAsks;
    ASSERT_EQ(asks.size(), c.splitAsks);
    if (!asks.empty()) {
      EXPECT_EQ(asks[0].samples, total);
      EXPECT_EQ(asks[0].text, c.fullText);
      EXPECT_DOUBLE_EQ(asks[0].minSec, c.minSec);
      EXPECT_DOUBLE_EQ(asks[0].maxSec, c.maxSec);
    }
    const auto records = rig.session->ringUtterances();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].startMs, 0u);
    EXPECT_EQ(records[1].startMs, records[0].endMs);
    const bool wordCut = c.splitAsks == 1 && c.cut && c.cut->splitSample < int64_t(total);
    if (wordCut) {
      const auto s = static_cast<size_t>(c.cut->splitSample);
      EXPECT_EQ(records[0].endMs, s / 16);
      EXPECT_EQ(records[0].text, "alpha beta");
      // The rest of the text is shown at once as the carried-over utterance's partial line.
      const auto partials = ofType(seen, "partial");
      const auto rest = std::find_if(partials.begin(), partials.end(), [](const auto& p) {
        return p["text"] == "[시스템] gamma delta";
      });
      ASSERT_NE(rest, partials.end());
      EXPECT_EQ((*rest)["volatile_text"], "gamma delta");
      EXPECT_EQ((*rest)["committed_text"], "");
      // The tail starts exactly at the cut: its finishing decode holds the rest and the pause.
      EXPECT_EQ(decodes.samples.back(), total - s + 2 * kBlock);
      EXPECT_EQ(decodes.samples.front(), total);
    } else {
      // The valley window of a 6 s utterance runs from 2.9 to 5.5 s; the head is decoded alone.
      EXPECT_GE(records[0].endMs, 2900u);
      EXPECT_LE(records[0].endMs, 5500u);
      const auto head = std::find_if(decodes.samples.begin(), decodes.samples.end(),
                                     [&](size_t n) { return n / 16 == records[0].endMs; });
      ASSERT_NE(head, decodes.samples.end());
      EXPECT_EQ(records[0].text, "line of " + std::to_string(*head));
      // Without the aligner the whole utterance is not decoded at the split.
      if (!c.aligner) {
        EXPECT_NE(decodes.samples.front(), total);
      }
    }
  }
}

TEST(PhantomTail, FilteredOnlyOverAQuietEndWithTheAlignerLoaded) {
  struct Case {
    const char* name;
    bool aligner;
    size_t loudSamples;
    size_t quietBlock;  // three silent blocks of this many samples end the utterance
    float quietLevel;
    std::string decoded;
    bool asked;
  };
  const Case cases[] = {
      {"7999 samples", true, 1599, 2134, 0.0034f, "one two three", false},
      {"8000 samples", true, 1600, 2134, 0.0034f, "one two three", true},
      {"tail just below 0.0035", true, 1600, 2134, 0.00349f, "one two three", true},
      {"tail just above 0.0035", true, 1600, 2134, 0.00351f, "one two three", false},
      {"no aligner", false, 1600, 2134, 0.0f, "one two three", false},
      {"loud start, quiet tail", true, 4000, 2134, 0.0f, "one two three", true},
      {"speech inside the tail", true, 6000, 1000, 0.0f, "one two three", false},
      {"nothing decoded", true, 1600, 2134, 0.0f, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig("system");
    rig.alignerLoads = c.aligner;
    if (c.aligner) rig.store.folders["fa"] = "/m/fa";
    rig.engineLog->textFor = [&](size_t, int) { return c.decoded; };
    rig.engineLog->phantomFor = [](const EngineLog::PhantomAsk&) { return std::string("one two"); };
    // Three blocks of 2134, 2133 and 2133 samples make 6400, so the tail is only the quiet end.
    const size_t quiet[] = {c.quietBlock, c.quietBlock == 2134 ? 2133 : c.quietBlock,
                            c.quietBlock == 2134 ? 2133 : c.quietBlock};
    std::vector<AudioBlock> blocks = {toneOf(c.loudSamples)};
    for (const size_t q : quiet) blocks.push_back(steady(q, c.quietLevel));
    const auto seen = rig.run(blocks);

    const size_t total = c.loudSamples + quiet[0] + quiet[1] + quiet[2];
    const auto& asks = rig.engineLog->phantomAsks;
    ASSERT_EQ(asks.size(), c.asked ? 1u : 0u) << total << " samples";
    if (c.asked) {
      EXPECT_EQ(asks[0].samples, total);
      EXPECT_EQ(asks[0].text, c.decoded);
    }
    const auto texts = ofType(seen, "text");
    if (c.decoded.empty()) {
      EXPECT_TRUE(texts.empty());
      continue;
    }
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]["committed_text"], c.asked ? "one two" : "one two three");
  }
}

}  // namespace
}  // namespace viza
