/*
 * Pins the exact token sequence of a prompt and the rules for how many ids may follow it. The
 * first tests compare whole prompts, so a moved or missing fixed id shows at its position, and a
 * table then checks the language tag that closes them. The last tests cover choosePrefixAndDrafts,
 * which filters both lists, sizes the prefix and gives the drafts what room is left.
 */
#include "engine/model/prompt_builder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

using Ids = std::vector<int32_t>;

TEST(PromptBuilder, KoreanWithoutGlossaryIsTheFixedSequence) {
  const Prompt prompt = buildPrompt({}, 3, "ko");
  const Ids expected = {151644, 8948,   198,    151645, 198,    151644, 872,
                        198,    151669, 151676, 151676, 151676, 151670, 151645,
                        198,    151644, 77091,  198,    11528,  16134,  151704};
  EXPECT_EQ(prompt.ids, expected);
  EXPECT_EQ(prompt.systemPrefixLength, 9);
  // Placeholders begin right after the nine ids that end in 151669, so both values are the index
  // of the first 151676.
  EXPECT_EQ(prompt.audioStart, 9);
}

TEST(PromptBuilder, GlossaryIdsFillTheSystemTurn) {
  const Ids glossary = {100, 200, 300};
  const Prompt prompt = buildPrompt(glossary, 2, "auto");
  const Ids expected = {151644, 8948,   198, 100,    200,    300,    151645,
                        198,    151644, 872, 198,    151669, 151676, 151676,
                        151670, 151645, 198, 151644, 77091,  198};
  EXPECT_EQ(prompt.ids, expected);
  // Three glossary ids sit between 198 and 151645 and shift all that follows: 9 + 3 = 12.
  EXPECT_EQ(prompt.systemPrefixLength, 12);
  EXPECT_EQ(prompt.audioStart, 12);
}

TEST(PromptBuilder, LanguageTagTable) {
  const Ids korean = {11528, 16134, 151704}, english = {11528, 6364, 151704};
  const Ids japanese = {11528, 10769, 151704}, chinese = {11528, 8453, 151704}, none = {};
  // Matching is by case: "KO", "english" and "Auto" are unknown and fall back to the Korean tag,
  // as "fr" and "zh-TW" do.
  const struct {
    std::string language;
    Ids tag;
  } cases[] = {
      {"Korean", korean},  {"ko-KR", korean},    {"ko", korean},         {"English", english},
      {"en-US", english},  {"en", english},      {"Japanese", japanese}, {"ja-JP", japanese},
      {"ja", japanese},    {"Chinese", chinese}, {"zh-CN", chinese},     {"zh-Hans", chinese},
      {"zh", chinese},     {"auto", none},       {"none", none},         {"", none},
      {"ko,en", none},     {",", none},          {"fr", korean},         {"KO", korean},
      {"english", korean}, {"zh-TW", korean},    {"Auto", korean},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("language \"" + c.language + "\"");
    EXPECT_EQ(languageTagIds(c.language), c.tag);
    const Prompt prompt = buildPrompt({}, 1, c.language);
    // 15 fixed ids and one placeholder make 16. With an empty tag the tail comparison below is
    // trivially true, so this size check is what catches a stray tag.
    EXPECT_EQ(prompt.ids.size(), 16 + c.tag.size());
    EXPECT_EQ(Ids(prompt.ids.end() - static_cast<long>(c.tag.size()), prompt.ids.end()), c.tag);
  }
}

Ids range(int32_t first, size_t count) {
  Ids ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = first + static_cast<int32_t>(i);
  return ids;
}

TEST(PromptBuilder, PrefixAndDraftBudgets) {
  // Prefix count is the least of its length, maxNewTokens - 8 and 496 - promptLength; draft count
  // is the least of their length, 80, maxNewTokens - prefix - 1 and 510 - promptLength - prefix;
  // neither goes below 0. A prompt of 490 thus gets 6 prefix ids and 510 - 496 = 14 drafts.
  const struct {
    const char* name;
    int64_t promptLength;
    int maxNewTokens;
    Ids prefix, drafts;
    size_t usedPrefix, usedDrafts;
  } cases[] = {
      {"8 new tokens leave no prefix", 100, 8, range(1, 5), {}, 0, 0},
      {"9 new tokens leave one", 100, 9, range(1, 5), {}, 1, 0},
      {"one token and no prefix: no drafts", 100, 1, {}, range(1, 5), 0, 0},
      {"drafts take new tokens minus prefix minus one", 100, 20, range(1, 10), range(50, 30), 10,
       9},
      {"at most 80 drafts", 100, 192, {}, range(1, 100), 0, 80},
      {"prefix stops at position 496", 490, 192, range(1, 20), {}, 6, 0},
      {"drafts stop at position 510", 490, 192, range(1, 20), range(50, 30), 6, 14},
      {"prompt beyond 496 takes no prefix", 500, 192, range(1, 20), range(50, 30), 0, 10},
      {"sequence beyond 510 takes no drafts", 511, 192, {}, range(50, 30), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TokenBudget budget =
        choosePrefixAndDrafts(c.promptLength, c.maxNewTokens, c.prefix, c.drafts);
    EXPECT_EQ(budget.prefix,
              Ids(c.prefix.begin(), c.prefix.begin() + static_cast<long>(c.usedPrefix)));
    EXPECT_EQ(budget.drafts,
              Ids(c.drafts.begin(), c.drafts.begin() + static_cast<long>(c.usedDrafts)));
  }
}

TEST(PromptBuilder, StopTokensAndIdsOutsideTheVocabularyAreDropped) {
  const Ids onlyStops = {151643, 151645, 151643};
  TokenBudget stops = choosePrefixAndDrafts(30, 192, onlyStops, onlyStops);
  EXPECT_TRUE(stops.prefix.empty());
  EXPECT_TRUE(stops.drafts.empty());

  // Valid ids run from 0 to 151935, so both end values stay while -1 and 151936 go.
  const Ids mixed = {5, 151645, -1, 151936, 7, 151935, 151643, 0};
  TokenBudget kept = choosePrefixAndDrafts(30, 192, mixed, mixed);
  EXPECT_EQ(kept.prefix, (Ids{5, 7, 151935, 0}));
  EXPECT_EQ(kept.drafts, (Ids{5, 7, 151935, 0}));
  // The budget counts only what remains.
  TokenBudget tight = choosePrefixAndDrafts(30, 10, mixed, {});
  // 10 - 8 leaves two places. Counting before the filter would spend one on 151645 and keep only
  // 5.
  EXPECT_EQ(tight.prefix, (Ids{5, 7}));
}

}  // namespace
}  // namespace engine
