// The partial-line stabiliser and the choice of forced and draft tokens.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "engine/viza/la2_stabilizer.h"
#include "engine/viza/prefix_draft_tokens.h"

namespace viza {
namespace {

// One update and the split it should return. Steps of a case run on the same stabiliser, so the
// expected text depends on the hypotheses before it.
struct Step {
  const char* hypothesis;
  bool isFinal;
  const char* committed;
  const char* volatileText;
};

// Compares each hypothesis with what came before. "A B D" then "A B C" agree on two words; the
// last agreed one is held back, so "A" is committed and "B C" stays volatile. "X B C" then differs
// at the first word, so even the committed "A" is withdrawn.
TEST(BackendLA2Stabilizer, SequencesOfHypotheses) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Two edge cases need care. After "a b c" was committed, "a b" keeps both words, although
  // holding back the last agreed word would leave "a". A blank hypothesis that is not final does
  // not wipe the comparison: "a b", blank, "a b" still commits "a". A final one does, even when
  // its text is empty.
  const Case cases[] = {
      {"agreement commits all but the last agreed word, contradiction withdraws",
       {{"A B D", false, "", "A B D"},
        {"A B C", false, "A", "B C"},
        {"X B C", false, "", "X B C"}}},
      {"growth keeps the newest agreed word back",
       {{"one", false, "", "one"},
        {"one two", false, "", "one two"},
        {"one two three", false, "one", "two three"},
        {"one two three four", false, "one two", "three four"}}},
      {"a shorter hypothesis keeps what it still agrees with",
       {{"a b c d", false, "", "a b c d"},
        {"a b c d", false, "a b c", "d"},
        {"a b", false, "a b", ""}}},
      {"final resets and commits everything",
       {{"a b c", false, "", "a b c"},
        {"  a b c d \n", true, "a b c d", ""},
        {"a b c", false, "", "a b c"}}},
      {"empty hypotheses",
       {{"a b", false, "", "a b"},
        {" \n", false, "", ""},
        {"a b", false, "a", "b"},
        {"", true, "", ""},
        {"a b", false, "", "a b"}}},
      {"white space of any kind separates, empty pieces dropped",
       {{"x\ty  z", false, "", "x y z"}, {"x y\u3000z w", false, "x y", "z w"}}},
      {"text without spaces goes in pairs of characters, joined without separators",
       {{"今日は良い天気", false, "", "今日は良い天気"},
        {"今日は良い天気です", false, "今日は良", "い天気です"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, since a left-over hypothesis would count as agreement for the next
    // one.
    BackendLA2Stabilizer stabilizer;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.hypothesis);
      const BackendLA2Stabilizer::Split split = stabilizer.update(s.hypothesis, s.isFinal);
      EXPECT_EQ(split.committed, s.committed);
      EXPECT_EQ(split.volatileText, s.volatileText);
    }
  }
}

// Splitting has two modes, reported in useSpaces: words, or pairs of user-perceived characters. An
// odd character count leaves a single one in the last group.
TEST(BackendLA2Stabilizer, TokenizeGroupsAndWords) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
    bool useSpaces;
  };
  // U+0020 decides the mode. "a\nb c" contains one, so the newline separates words as well, while
  // U+3000 alone does not switch to words and stays inside its pair. Empty text reports useSpaces
  // as true with no tokens.
  const Case cases[] = {
      {"", {}, true},
      {"   ", {}, true},
      {"今日は良い天気", {"今日", "は良", "い天", "気"}, false},
      {"ab", {"ab"}, false},
      {"a", {"a"}, false},
      // User-perceived characters: a letter with a combining mark stays one character.
      {"e\u0301e\u0301e\u0301", {"e\u0301e\u0301", "e\u0301"}, false},
      {"한국어\u3000문장", {"한국", "어\u3000", "문장"}, false},  // no U+0020: pairs
      {" hello  world ", {"hello", "world"}, true},
      {"a\nb c", {"a", "b", "c"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const BackendLA2Stabilizer::Tokens t = BackendLA2Stabilizer::tokenize(c.text);
    EXPECT_EQ(t.tokens, c.tokens);
    EXPECT_EQ(t.useSpaces, c.useSpaces);
  }
}

// A reset drops the committed tokens and the hypothesis to compare with, but not the joining mode
// found in the last text.
TEST(BackendLA2Stabilizer, ResetKeepsTheSeparatorChoice) {
  BackendLA2Stabilizer stabilizer;
  stabilizer.update("今日は", false);
  EXPECT_FALSE(stabilizer.useSpaces());
  stabilizer.reset();
  EXPECT_FALSE(stabilizer.useSpaces());
  EXPECT_TRUE(stabilizer.committedTokens().empty());
  EXPECT_EQ(stabilizer.update("今日は", false).committed, "")
      << "no previous hypothesis after reset";
}

// Consecutive ids from 100 up, so a lost, repeated or swapped token shows when the parts are
// joined again.
std::vector<int32_t> iota(size_t count) {
  std::vector<int32_t> ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = static_cast<int32_t>(100 + i);
  return ids;
}

// With no decoder given, the count and chunk number alone set the cut. Chunks 0 and 1 force
// nothing; from chunk 2 the last six tokens are draft and the rest forced, so 10 tokens give 4 and
// 6.
TEST(SplitPrefixAndDraftTokens, CountsAndChunksWithoutAnEngine) {
  for (size_t count = 0; count <= 12; ++count) {
    for (int chunkId = 0; chunkId <= 3; ++chunkId) {
      SCOPED_TRACE(testing::Message() << count << " tokens, chunk " << chunkId);
      const std::vector<int32_t> tokens = iota(count);
      const PrefixAndDraft split = splitPrefixAndDraftTokens(tokens, chunkId, nullptr);
      // No tokens means no draft value at all, not an empty one, so the checks below must be
      // skipped because they dereference it.
      if (count == 0) {
        EXPECT_TRUE(split.prefix.empty());
        EXPECT_FALSE(split.draft.has_value());
        continue;
      }
      ASSERT_TRUE(split.draft.has_value());
      // The test for more than six comes before the subtraction because size_t would wrap around
      // below zero.
      const size_t expectedPrefix = chunkId >= 2 && count > 6 ? count - 6 : 0;
      EXPECT_EQ(split.prefix.size(), expectedPrefix);
      std::vector<int32_t> joined = split.prefix;
      joined.insert(joined.end(), split.draft->begin(), split.draft->end());
      EXPECT_EQ(joined, tokens);
    }
  }
}

// Ids 1..: one byte each, from the table; the text is read as UTF-8 with bad bytes replaced.
std::string decodeBytes(std::span<const int32_t> ids) {
  static const std::map<int32_t, std::string> bytes = {
      {1, "a"}, {2, "\xED"}, {3, "\x95"}, {4, "\x9C"}, {5, "b"}};  // 2 3 4 = U+D55C
  // The bytes are joined before they are sanitised, since one id may hold just a third of a
  // character and would be replaced if treated alone.
  std::string text;
  for (const int32_t id : ids) text += bytes.at(id);
  return base::sanitize_utf8(text);
}

// The cut starts six tokens from the end and moves back while the forced part decodes to a broken
// character. In {1, 1, 2, 3, 4, 5, 5, 5, 5, 5} it starts at 4, inside the character 2 3 4, and
// steps through 3 to 2. If no shorter part is clean, it reaches 0.
TEST(SplitPrefixAndDraftTokens, ForcedPartNeverEndsInsideACharacter) {
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;
    size_t prefixSize;
  };
  const Case cases[] = {
      {"clean cut", {1, 1, 1, 1, 1, 1, 1, 1}, 2},
      {"cut after a whole character", {1, 2, 3, 4, 1, 1, 1, 1, 1, 1}, 4},
      {"cut inside it moves back", {1, 1, 2, 3, 4, 5, 5, 5, 5, 5}, 2},
      {"cut after its first byte moves back", {1, 1, 1, 2, 3, 4, 5, 5, 5, 5}, 3},
      {"no clean cut at all", {2, 3, 2, 3, 5, 5, 5, 5, 5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunk 2 is the first for which a forced part is made.
    const PrefixAndDraft split = splitPrefixAndDraftTokens(c.tokens, 2, decodeBytes);
    ASSERT_TRUE(split.draft.has_value());
    EXPECT_EQ(split.prefix.size(), c.prefixSize);
    // Tokens given up by the forced part must move to the draft, not vanish.
    EXPECT_EQ(split.prefix.size() + split.draft->size(), c.tokens.size());
  }
}

}  // namespace
}  // namespace viza
