/*
 * Checks the steps that lead from a text to timed words: splitting and cleaning words, finding
 * token ids, laying out the aligner's input, decoding time classes and assembling the result. The
 * steps are tested separately on small hand-made inputs, so no model is needed. Word indexes link
 * them: words without tokens or without room are left out of the sequence, and the indexes say
 * which caller's word each pair of timestamps belongs to.
 */
#include "engine/model/aligner_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/model/prompt_builder.h"

namespace engine {
namespace {

using Ids = std::vector<int32_t>;

TEST(AlignerWords, SplitsAtUnicodeWhiteSpaceAndCleansEachWord) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
    std::vector<std::string> clean;
  };
  // Cleaning drops brackets, full stops and curly quotes but keeps the apostrophe in don't and the
  // combining accent CC 81. A piece with nothing left, such as "...", yields no word. The literal
  // before 42% is split because the digits would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"(hello) world.", {"(hello)", "world."}, {"hello", "world"}},
      {"don't  stop", {"don't", "stop"}, {"don't", "stop"}},
      {"\xE2\x80\x98quoted\xE2\x80\x99 x",
       {"\xE2\x80\x98quoted\xE2\x80\x99", "x"},
       {"quoted", "x"}},
      {"안녕하세요.\xE3\x80\x80반가워요!",
       {"안녕하세요.", "반가워요!"},
       {"안녕하세요", "반가워요"}},
      {"cafe\xCC\x81\xC2\xA0"
       "42%",
       {"cafe\xCC\x81", "42%"},
       {"cafe\xCC\x81", "42"}},
      {"... !! -- ?", {}, {}},
      {"a ... b", {"a", "b"}, {"a", "b"}},
      {"\n\t ", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<AlignerWord> got = alignerWords(c.text);
    ASSERT_EQ(got.size(), c.words.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].word, c.words[i]) << c.text;
      EXPECT_EQ(got[i].cleanWord, c.clean[i]) << c.text;
    }
  }
  // The plain split still returns the "..." piece; it is alignerWords that removes it.
  EXPECT_EQ(splitAtWhiteSpace("a ... b").size(), 3u);
}

TEST(AlignerWords, TokenIdsPreferWholeWordsThenCharacterBoundaries) {
  // "한" is ED 95 9C, "국" is EA B5 AD.
  const std::map<std::string, int32_t> vocab = {
      {"hello", 1},
      {"hel", 2},
      {"lo", 3},
      {"l", 4},
      {"한", 10},
      {"\xED\x95", 11},
      {"\x9C", 12},
      {"\xEA\xB5", 13},
      {"abcdefghijklmnopqrs", 20},  // 19 bytes: longer than a greedy piece may be
      {"abcdefghijklmnopqr", 21},   // 18 bytes
      {"s", 22},
  };
  struct Case {
    const char* word;
    Ids ids;
  };
  // In "hellxl" the longest piece hel comes first, then l, then x is skipped for want of a piece,
  // then l. The 19-byte word is found whole, but with one more s it is cut greedily: the 18-byte
  // piece, then s twice.
  const Case cases[] = {
      {"hello", {1}},     {"hellolo", {1, 3}},           {"hellxl", {2, 4, 4}},
      {"한국", {10, 13}},  // 국 has no piece on a boundary: the longest byte piece, then a skip
      {"xyz", {}},        {"abcdefghijklmnopqrs", {20}}, {"abcdefghijklmnopqrss", {21, 22, 22}},
      {"xhellox", {1}},
  };
  for (const Case& c : cases) EXPECT_EQ(wordTokenIds(c.word, vocab), c.ids) << c.word;
}

// The limits depend on how many ids a word has, not on their value, so one repeated id is enough.
Ids ids(size_t n, int32_t id = 5) {
  return Ids(n, id);
}

TEST(AlignerSequence, MarkersWordsAndTwoTimestampsEach) {
  // The middle word has no ids and gets no timestamps, so the second pair, at positions 10 and 11,
  // belongs to word 2.
  std::vector<Ids> words = {{7, 8}, {}, {9}};
  AlignerSequence seq = buildAlignerSequence(3, words);
  const Ids expected = {kAudioStartId,
                        kAudioPlaceholderId,
                        kAudioPlaceholderId,
                        kAudioPlaceholderId,
                        kAudioEndId,
                        7,
                        8,
                        kTimestampTokenId,
                        kTimestampTokenId,
                        9,
                        kTimestampTokenId,
                        kTimestampTokenId};
  EXPECT_EQ(seq.ids, expected);
  EXPECT_EQ(seq.timestampPositions, (std::vector<int32_t>{7, 8, 10, 11}));
  EXPECT_EQ(seq.wordIndexes, (std::vector<size_t>{0, 2}));
}

TEST(AlignerSequence, SixtyFourWordsAtMost) {
  // One-id words take 3 tokens each, so 64 of them and the 15-token prefix make 207, far below the
  // token limit; the cap on words is what stops the list.
  std::vector<Ids> words(70, ids(1));
  AlignerSequence seq = buildAlignerSequence(13, words);
  EXPECT_EQ(seq.wordIndexes.size(), 64u);
  EXPECT_EQ(seq.timestampPositions.size(), kMaxAlignTimestamps);
  EXPECT_EQ(seq.wordIndexes.back(), 63u);
}

TEST(AlignerSequence, TokenLimitAroundTheBoundary) {
  // With A audio rows the prefix is A + 2 tokens; words of n ids take n + 2 each.
  for (int64_t audioRows : {7, 13, 104, 208}) {
    for (size_t n : {1u, 4u, 18u, 40u}) {
      std::vector<Ids> words(64, ids(n));
      AlignerSequence seq = buildAlignerSequence(audioRows, words);
      // With 208 rows the prefix is 210 tokens and leaves 297. Words of 40 ids take 42, so 7 fit.
      // With 7 rows and one id there would be room for 166, and the cap of 64 applies.
      const size_t room = kMaxAlignTokens - size_t(audioRows + 2);
      const size_t fit = std::min<size_t>(64, room / (n + 2));
      EXPECT_EQ(seq.wordIndexes.size(), fit) << audioRows << " rows, " << n << " ids";
      EXPECT_LE(seq.ids.size(), kMaxAlignTokens);
    }
  }
  // The first word that does not fit ends the list, even when a later one would fit.
  const int64_t rows = 208;
  // The first word takes 292 of the 297 free tokens. The second needs 12 and ends the list,
  // although the third needs only 3 of the 5 left.
  std::vector<Ids> words = {ids(290), ids(10), ids(1)};
  AlignerSequence seq = buildAlignerSequence(rows, words);
  ASSERT_EQ(seq.wordIndexes.size(), 1u);
  EXPECT_EQ(seq.ids.size(), size_t(rows + 2 + 292));
  // Exactly 507 tokens fit.
  words = {ids(kMaxAlignTokens - size_t(rows + 2) - 2)};
  EXPECT_EQ(buildAlignerSequence(rows, words).ids.size(), kMaxAlignTokens);
  words = {ids(kMaxAlignTokens - size_t(rows + 2) - 1)};
  // One id more and the only word no longer fits, which leaves a sequence without timestamps.
  EXPECT_TRUE(buildAlignerSequence(rows, words).timestampPositions.empty());
}

TEST(TimeClassDecoding, BestClassAndItsNeighboursShare) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    double ms;
    float confidence;
  };
  const float e1 = float(std::exp(-1.0));
  // A class is 80 ms wide, so index 2 means 160 ms. Confidence is the softmax share of the best
  // class and its direct neighbours. In the third row index 1 wins the tie, and its neighbours add
  // 1 and e1, which gives (2 + e1) / (3 + 2 * e1), about 0.63.
  const Case cases[] = {
      {"all equal: the first wins, two of five near", {0, 0, 0, 0, 0}, 0, 0.4f},
      {"dominant class alone", {0, 0, 30, 0, 0}, 160, 1.0f},
      {"neighbours count, far classes do not", {-1, 0, 0, -1, 0}, 80, (2 + e1) / (3 + 2 * e1)},
      {"a score 20 below is left out",
       {0, -20, -20, -20, -19.5f},
       0,
       float(1 / (1 + std::exp(-19.5)))},
      {"last class has one neighbour",
       {0, 0, 0, 5},
       240,
       float((1 + std::exp(-5.0)) / (1 + 3 * std::exp(-5.0)))},
  };
  for (const Case& c : cases) {
    TimeClass t = decodeTimeClass(c.scores);
    EXPECT_EQ(t.ms, c.ms) << c.name;
    EXPECT_NEAR(t.confidence, c.confidence, 1e-6) << c.name;
  }
  // Rows of NaN never crash and give no confidence.
  TimeClass nan = decodeTimeClass(std::vector<float>(4, std::nanf("")));
  EXPECT_EQ(nan.ms, 0);
  EXPECT_EQ(nan.confidence, 0);
}

TEST(AssembleAlignedWords, ShiftsLimitsAndMarks) {
  std::vector<AlignerWord> words = {{"(a)", "a"}, {"b", "b"}, {"c.", "c"}};
  const std::vector<size_t> indexes = {0, 2};
  // Values come in pairs of start and end: 400 and 300 belong to word 0, 900 and 5000 to word 2,
  // since word 1 is not in indexes.
  const std::vector<double> ms = {400, 300, 900, 5000};
  const std::vector<bool> marked = {true, false, true, true};
  const std::vector<float> conf = {0.2f, 0.4f, 1.0f, 0.5f};
  auto out = assembleAlignedWords(words, indexes, ms, marked, conf, 0.0, 2.0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].word, "(a)");
  EXPECT_EQ(out[0].cleanWord, "a");
  EXPECT_DOUBLE_EQ(out[0].startTime, 0.4);
  EXPECT_DOUBLE_EQ(out[0].endTime, 0.4) << "an end before its start is raised to it";
  // One unmarked timestamp of the pair is enough to mark the word as out of order.
  EXPECT_FALSE(out[0].isMonotonic);
  // The word's confidence is the mean of its pair, (0.2 + 0.4) / 2.
  EXPECT_FLOAT_EQ(out[0].confidence, 0.3f);
  EXPECT_EQ(out[1].word, "c.");
  EXPECT_DOUBLE_EQ(out[1].startTime, 0.9);
  EXPECT_DOUBLE_EQ(out[1].endTime, 2.0) << "times past the audio are cut to its length";
  EXPECT_TRUE(out[1].isMonotonic);

  // A later stretch: times count from its start in the caller's samples.
  out = assembleAlignedWords(words, indexes, ms, marked, conf, 4.0, 20.0);
  EXPECT_DOUBLE_EQ(out[0].startTime, 4.4);
  // 5000 ms after a start of 4.0 s is 9.0 s, below the limit of 20.0, so this time nothing is cut.
  EXPECT_DOUBLE_EQ(out[1].endTime, 9.0);
}

}  // namespace
}  // namespace engine
