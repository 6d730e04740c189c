// The phantom-tail filter and the word-aligned split on alignments made by hand, over audio
// whose loud and quiet stretches are placed exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/model/phantom_tail_filter.h"
#include "engine/model/word_aligned_split.h"

namespace engine {
namespace {

// Word times in these tests are seconds while silent ranges are samples, so 0.25 s corresponds to
// 4000 samples.
constexpr double kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

// A 440 Hz tone of the given root mean square.
std::vector<float> tone(size_t count, double rms) {
  // A sine's root mean square is its peak divided by the square root of 2, hence the factor: rms
  // 0.05 needs a peak of about 0.071.
  std::vector<float> s(count);
  for (size_t i = 0; i < count; ++i)
    s[i] = float(rms * std::sqrt(2.0) * std::sin(2 * kPi * 440 * double(i) / kRate));
  return s;
}

// The range is half open and is not checked against the size, so callers must keep end within the
// vector.
void silence(std::vector<float>& s, int64_t begin, int64_t end) {
  for (int64_t i = begin; i < end; ++i) s[size_t(i)] = 0;
}

// The defaults describe a well aligned word, so a test row spells out only what makes its word
// different. The same text serves as the word and its clean form.
AlignedWordItem word(std::string w, double start, double end, float conf = 0.9f,
                     bool monotonic = true) {
  return AlignedWordItem{w, w, start, end, conf, monotonic};
}

// Zero length, confidence 0.1 and out of order: the word itself meets the conditions for removal,
// which leaves the audio around it to decide.
AlignedWordItem phantom(std::string w, double at) {
  return word(std::move(w), at, at, 0.1f, false);
}

TEST(PhantomTail, LastWordOverSilenceGoesOverSpeechStays) {
  // Two seconds of audio with the second half silent; the phantom at 1.5 s lies in the silent
  // half.
  std::vector<float> quiet = tone(32000, 0.05);
  silence(quiet, 16000, 32000);
  const std::vector<float> speech = tone(32000, 0.01);
  std::vector<AlignedWordItem> aligned = {word("one", 0.1, 0.4), word("two", 0.5, 0.9),
                                          phantom("three", 1.5)};
  // The result kept counts words from the front, so 2 means that only the third was dropped. The
  // same words over a tone of rms 0.01 all stay, so even that level does not pass for silence.
  EXPECT_EQ(decidePhantomTail(quiet, aligned).kept, 2u);
  EXPECT_EQ(decidePhantomTail(speech, aligned).kept, 3u);
}

TEST(PhantomTail, EveryConditionMustHold) {
  std::vector<float> s = tone(32000, 0.05);
  silence(s, 16000, 32000);
  struct Case {
    const char* name;
    AlignedWordItem last;
    size_t kept;
  };
  // Rows after the first alter one property of the phantom. At 0.99 s the window starts near
  // sample 15840 and takes in about 160 loud samples before the silence at 16000, enough to keep
  // the word. A start of 5.0 s is beyond the 2 s clip and is judged on its silent end.
  const Case cases[] = {
      {"phantom", phantom("x", 1.5), 2},
      {"longer than a millisecond", word("x", 1.5, 1.5021, 0.1f, false), 3},
      {"in order", word("x", 1.5, 1.5, 0.1f, true), 3},
      {"confidence 0.16 is not below", word("x", 1.5, 1.5, 0.16f, false), 3},
      {"confidence just below", word("x", 1.5, 1.5, 0.159f, false), 2},
      {"window reaches loud audio", phantom("x", 0.99), 3},
      {"start past the end is pulled back inside", phantom("x", 5.0), 2},
  };
  for (const Case& c : cases) {
    // Two good words come first, so a kept of 2 or 3 tells directly whether the last word went.
    std::vector<AlignedWordItem> aligned = {word("a", 0.1, 0.3), word("b", 0.4, 0.8), c.last};
    EXPECT_EQ(decidePhantomTail(s, aligned).kept, c.kept) << c.name;
  }
}

TEST(PhantomTail, ScanStopsAtTheFirstRealWordAndKeepsTheFirstWord) {
  // Only the first 8000 samples, 0.5 s, are loud, so the phantoms from 1.0 s on stand over
  // silence.
  std::vector<float> s(48000, 0.0f);
  const std::vector<float> loud = tone(8000, 0.05);
  std::copy(loud.begin(), loud.end(), s.begin());
  std::vector<AlignedWordItem> aligned = {word("real", 0.1, 0.4), phantom("p1", 1.0),
                                          phantom("p2", 1.5), phantom("p3", 2.0)};
  PhantomTailDecision d = decidePhantomTail(s, aligned);
  EXPECT_EQ(d.kept, 1u);
  // The mean covers all four words, removed ones included: 0.9 and three times 0.1 give 1.2,
  // divided by 4 is 0.3.
  EXPECT_NEAR(d.meanConfidence, (0.9 + 0.3) / 4, 1e-6);

  aligned = {phantom("p1", 1.0), phantom("p2", 1.5), phantom("p3", 2.0)};
  EXPECT_EQ(decidePhantomTail(s, aligned).kept, 1u) << "the first word is never removed";

  // The scan runs from the end: q goes, then b stops it, although b has zero length and stands
  // over silence. The phantom p before it is therefore kept.
  aligned = {word("a", 0.1, 0.2), phantom("p", 1.0), word("b", 1.1, 1.1, 0.9f, true),
             phantom("q", 2.0)};
  EXPECT_EQ(decidePhantomTail(s, aligned).kept, 3u) << "a real word stops the scan";
}

TEST(PhantomTail, WindowRmsMatchesItsBounds) {
  std::vector<float> s(16000, 0.0f);
  // With a constant 0.5 over 320 samples, a window of 1280 gives 0.25 and one of 1279 about
  // 0.2501, both within the tolerance.
  for (size_t i = 8000; i < 8320; ++i) s[i] = 0.5f;
  // Start at 0.5 s, zero length: [8000, max(8320, 8000 + 1280)) holds 320 loud samples.
  // The end, 0.58 s in samples, may truncate to 9279: allow one sample either way.
  EXPECT_NEAR(phantomWindowRms(s, phantom("x", 0.5)), 0.5 * std::sqrt(320.0 / 1280.0), 2e-4);
  // Near the end the window still spans 320 samples.
  EXPECT_NEAR(phantomWindowRms(s, phantom("x", 1.0)), 0.0, 1e-12);
  // This clip is shorter than the smallest window, so the window has to shrink to the audio that
  // exists. The constant level makes the expected value independent of which samples are taken.
  std::vector<float> shortClip(100, 0.25f);
  EXPECT_NEAR(phantomWindowRms(shortClip, phantom("x", 0.0)), 0.25, 1e-9);
  EXPECT_EQ(formatPhantomLine(4, 12.345, 0.456, 3),
            "OnDevice GPU ForcedAligner: aligned 4 words in 12.3ms (avgConf=0.46, kept=3/4)");
}

// Speech everywhere except the given silent sample ranges.
std::vector<float> speechWithPauses(size_t count,
                                    const std::vector<std::pair<int64_t, int64_t>>& pauses,
                                    double rms = 0.07) {
  std::vector<float> s = tone(count, rms);
  for (auto [b, e] : pauses) silence(s, b, e);
  return s;
}

TEST(WordAlignedSplit, SentenceEndWinsBetweenEqualPauses) {
  // Two pauses of 0.25 s: after "word2" (1.0 .. 1.25 s) and after "요" (2.0 .. 2.25 s).
  auto s = speechWithPauses(64000, {{16000, 20000}, {32000, 36000}});
  // Both gaps are silent, equally long and between words of equal confidence, which leaves the
  // sentence ending 요 as the difference between them.
  std::vector<AlignedWordItem> aligned = {word("hello", 0.2, 0.6), word("word2", 0.7, 1.0),
                                          word("그래요", 1.25, 2.0), word("next", 2.25, 2.8),
                                          word("tail", 3.0, 3.6)};
  auto choice = chooseWordAlignedSplit(s, aligned, 0.5, 3.5);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->lastWord, 2u);
  // The index lastWord is included in the prefix, so index 2 joins three words.
  EXPECT_EQ(choice->split.prefixText, "hello word2 그래요");
  // Without 요 the word no longer counts as a sentence end, and both candidates score the same.
  aligned[2].word = "그래";
  choice = chooseWordAlignedSplit(s, aligned, 0.5, 3.5);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->lastWord, 1u) << "equal scores keep the first";
}

TEST(WordAlignedSplit, ScorePrefersLongerQuieterPauses) {
  auto s = speechWithPauses(64000, {{16000, 19200}, {32000, 38400}});
  std::vector<AlignedWordItem> aligned = {word("a", 0.2, 0.6), word("b", 0.7, 1.0),
                                          word("c", 1.2, 2.0), word("d", 2.4, 2.8),
                                          word("e", 3.0, 3.6)};
  auto choice = chooseWordAlignedSplit(s, aligned, 0.5, 3.5);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->lastWord, 2u) << "0.4 s beats 0.2 s";
  // Taking the expected value from splitScore checks which inputs reach it, not the weights inside
  // it.
  EXPECT_NEAR(choice->score, splitScore(0.4, aligned[2], 0.9f, 0.0), 1e-9);

  // The longer pause filled with noise of rms 0.05 no longer counts at all.
  auto noisy = speechWithPauses(64000, {{16000, 19200}});
  auto fill = tone(6400, 0.05);
  // Sample 32000 is 2.0 s, where c ends, and 6400 samples reach 2.4 s, where d starts, so the
  // noise fills that gap exactly.
  std::copy(fill.begin(), fill.end(), noisy.begin() + 32000);
  choice = chooseWordAlignedSplit(noisy, aligned, 0.5, 3.5);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->lastWord, 1u);
}

TEST(WordAlignedSplit, CandidatesOutsideTheirLimitsAreNotUsed) {
  // Silence from 1.0 to 1.9 s covers the gap after the word that ends at 1.0 s in each row, so a
  // refusal cannot come from loud audio there.
  auto s = speechWithPauses(64000, {{16000, 30400}, {32000, 36000}});
  struct Case {
    const char* name;
    std::vector<AlignedWordItem> aligned;
    double minSec, maxSec;
    bool found;
  };
  // The rows at 0.75 s and 0.9 s bracket the longest pause accepted. In the minSec row the gap
  // from 1.0 to 1.25 s has its middle at 1.125 s, below 1.2. In the last row the audio is 64000
  // samples, 4 s, short of the 4.5 s asked for.
  const Case cases[] = {
      {"pause of 0.9 s",
       {word("a", 0.2, 0.6), word("b", 0.7, 1.0), word("c", 1.9, 2.6), word("d", 2.7, 3.0)},
       0.5,
       3.5,
       false},
      {"pause of 0.75 s",
       {word("a", 0.2, 0.6), word("b", 0.7, 1.0), word("c", 1.75, 2.6), word("d", 2.7, 3.0)},
       0.5,
       3.5,
       true},
      {"low confidence",
       {word("a", 0.2, 0.6), word("b", 0.7, 1.0, 0.21f), word("c", 1.25, 2.6), word("d", 2.7, 3.0)},
       0.5,
       3.5,
       false},
      {"not in order",
       {word("a", 0.2, 0.6), word("b", 0.7, 1.0), word("c", 1.25, 2.6, 0.9f, false),
        word("d", 2.7, 3.0)},
       0.5,
       3.5,
       false},
      {"only after the first word",
       {word("a", 0.2, 1.0), word("b", 1.25, 2.0), word("c", 2.0, 3.0)},
       0.5,
       3.5,
       false},
      {"two words", {word("a", 0.2, 1.0), word("b", 1.25, 2.0)}, 0.5, 3.5, false},
      {"middle before minSec",
       {word("a", 0.2, 0.6), word("b", 0.7, 1.0), word("c", 1.25, 2.6), word("d", 2.7, 3.0)},
       1.2,
       3.5,
       false},
      {"upper limit below minSec",
       {word("a", 0.2, 0.6), word("b", 0.7, 1.0), word("c", 1.25, 2.6), word("d", 2.7, 3.0)},
       1.0,
       0.9,
       false},
      {"fewer samples than minSec",
       {word("a", 0.2, 0.6), word("b", 0.7, 1.0), word("c", 1.25, 2.6), word("d", 2.7, 3.0)},
       4.5,
       6.0,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseWordAlignedSplit(s, c.aligned, c.minSec, c.maxSec).has_value(), c.found)
        << c.name;
  }
}

TEST(WordAlignedSplit, CutMovesEarlierOnlyWhenItStaysAboveHalfASecond) {
  // Word "b" ends at 0.625 s (sample 10000), "c" starts at 0.75 s (12000). The only quiet
  // window of 1280 samples centred on the search grid is at `valley`.
  for (auto [valley, cut] : {std::pair<int64_t, int64_t>{11200, 11200}, {11280, 8080}}) {
    // The cut moves 3200 samples, 0.2 s, ahead of the valley if the result stays above 8000
    // samples. From 11280 it lands on 8080 and is taken; from 11200 it would land on exactly 8000,
    // so the valley itself is used.
    auto s = speechWithPauses(48000, {{valley - 640, valley + 640}});
    std::vector<AlignedWordItem> aligned = {word("a", 0.1, 0.3), word("b", 0.4, 0.625),
                                            word("c", 0.75, 1.5), word("d", 1.6, 2.0)};
    // Checking the valley separately shows whether a wrong cut comes from the search or from the
    // move after it.
    EXPECT_EQ(splitValley(s, 0.625, 0.75), valley);
    auto choice = chooseWordAlignedSplit(s, aligned, 0.5, 2.5);
    ASSERT_TRUE(choice) << valley;
    EXPECT_EQ(choice->split.splitSample, cut) << valley;
    // The prefix text does not depend on the move: sample 8080 is 0.505 s, inside b, and b is
    // still listed whole.
    EXPECT_EQ(choice->split.prefixText, "a b");
  }
  EXPECT_EQ(formatSplitLine(2, 4, 0.7, 3.21, "a b"),
            "OnDevice GPU ForcedAligner Split: 2/4 words at 0.70s in 3.2ms -> 'a b'");
}

}  // namespace
}  // namespace engine
