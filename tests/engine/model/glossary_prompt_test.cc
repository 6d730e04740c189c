/*
 * Covers the two halves of glossary handling: selection, which turns raw terms into a kept list, a
 * joined string and a hash, and the encoder, which turns text into token ids by longest match
 * against a vocabulary map. The selection tests go from rules on single terms to the cap and the
 * hash. The encoder tests share a small hand-made vocabulary whose ids differ, so an expected id
 * list shows exactly which entries matched and in what order.
 */
#include "engine/model/glossary_prompt.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace engine {
namespace {

using Terms = std::vector<std::string>;

TEST(GlossarySelection, KeepsTermsByTheRules) {
  const std::string forty8(48, 'x'), forty9(49, 'y');
  const struct {
    const char* name;
    Terms in;
    Terms kept;
  } cases[] = {
      {"one character dropped, two kept", {"a", "ab"}, {"ab"}},
      {"48 kept, 49 dropped", {forty8, forty9}, {forty8}},
      {"case repeats dropped", {"OpenAI", "openai", "OPENAI"}, {"OpenAI"}},
      {"non-ASCII case repeats dropped", {"ÄPFEL", "äpfel", "ΣΟΦΊΑ", "σοφία"}, {"ÄPFEL", "ΣΟΦΊΑ"}},
      {"line breaks become spaces, then trimmed", {"\nfoo\rbar\n", "  \t"}, {"foo bar"}},
      {"Unicode white space trimmed", {"\u3000서울\u00a0", "\u2028"}, {"서울"}},
      // Two characters each: a decomposed syllable and an emoji sequence count as one.
      {"characters are what users see",
       {"\u1100\u1161\u11a8", "\u1100\u1161\u11a8\u1100\u1161", "👍🏽!"},
       {"\u1100\u1161\u11a8\u1100\u1161", "👍🏽!"}},
      {"a trimmed single character is dropped", {"  가  "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selectGlossaryTerms(c.in).kept, c.kept);
  }
}

TEST(GlossarySelection, KeepsTheFirst25AndJoinsThem) {
  Terms terms;
  for (int i = 0; i < 30; ++i) terms.push_back(fmt::format("term{:02}", i));
  const GlossarySelection selection = selectGlossaryTerms(terms);
  ASSERT_EQ(selection.kept.size(), 25u);
  EXPECT_EQ(selection.kept.front(), "term00");
  EXPECT_EQ(selection.kept.back(), "term24");
  EXPECT_EQ(selection.joined.substr(0, 16), "term00, term01, ");
  // 25 terms of 6 bytes plus 24 separators of 2 bytes give 150 + 48 = 198, so there is no
  // separator after the last term.
  EXPECT_EQ(selection.joined.size(), 25 * 6 + 24 * 2);
  EXPECT_EQ(selection.hash, fnv1a64(selection.joined));
  // Dropped terms do not use up the 25.
  Terms withDrops = {"x", "TERM00"};
  // "x" falls to the length rule. TERM00 comes first, so the later term00 is dropped as its
  // repeat, and the 25 kept are TERM00 and term01 to term24.
  withDrops.insert(withDrops.end(), terms.begin(), terms.end());
  EXPECT_EQ(selectGlossaryTerms(withDrops).kept.size(), 25u);
}

// Zero is a rule of its own for a selection that keeps nothing, since FNV-1a over no bytes gives
// its nonzero offset basis.
TEST(GlossarySelection, EmptyGlossaryHashesToZero) {
  EXPECT_EQ(selectGlossaryTerms({}).hash, 0u);
  EXPECT_EQ(selectGlossaryTerms({"a", " "}).hash, 0u);
  EXPECT_EQ(selectGlossaryTerms({"a", " "}).joined, "");
}

TEST(GlossarySelection, FnvMatchesThePublishedVectors) {
  // FNV-1a 64 test vectors of the algorithm's authors.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

class SafeEncoder : public ::testing::Test {
 protected:
  // "가" is EA B0 80, "나" EB 82 98.
  std::map<std::string, int32_t> active = {
      {"a", 1},
      {"ab", 2},
      {"abc", 3},
      {" ", 4},
      {"\xEA\xB0\x80", 5},
      {"\xEA\xB0", 6},
      {"\xEB", 7},
      {"\x82\x98", 8},
      {"가나", 9},
      {"<|im_end|>", 151645},
      {"<asr_text>", 151704},
      {"zz", 151643},
      {"q", 151642},
  };
};

// In "abcab a" the encoder takes "abc", "ab", the space and "a", giving 3, 2, 4, 1. "나" has no
// entry by itself, so its bytes are matched as EB and then 82 98, giving 7, 8.
TEST_F(SafeEncoder, LongestMatchesFirst) {
  const struct {
    const char* name;
    std::string text;
    int maxTokens;
    std::vector<int32_t> ids;
  } cases[] = {
      {"longest whole match", "abcab a", 88, {3, 2, 4, 1}},
      {"trimmed first", "  \n abc \u3000", 88, {3}},
      {"whole characters before byte pieces", "가나가", 88, {9, 5}},
      {"byte fallback inside a character", "나", 88, {7, 8}},
      {"unknown bytes skipped", "xaY", 88, {1}},
      {"budget", "abcabcabc", 2, {3, 3}},
      {"budget zero", "abc", 0, {}},
      {"empty", " \t ", 88, {}},
      // Only the "a" inside the marker's text and the last ordinary id come through.
      {"special tokens never produced", "<|im_end|><asr_text>zzq", 88, {1, 151642}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeTextSafe(c.text, c.maxTokens, active), c.ids);
  }
}

TEST_F(SafeEncoder, NeverEmitsAnIdAboveTheOrdinaryRange) {
  // Every entry maps to a special id: nothing may come out, whatever the text.
  std::map<std::string, int32_t> specials;
  // Every nonzero byte has an entry, so an empty result can't come from a failed lookup; it has to
  // come from the check on the id.
  for (int b = 1; b < 256; ++b) specials[std::string(1, char(b))] = 151643 + b;
  std::string all;
  for (int b = 1; b < 256; ++b) all += char(b);
  EXPECT_TRUE(encodeTextSafe(all, 1000, specials).empty());
}

}  // namespace
}  // namespace engine
