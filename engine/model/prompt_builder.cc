/*
 * Lays out the token ids of one decode and then shares the remaining cache positions between
 * prefix and draft tokens. buildPrompt ends with the ids from languageTagIds, and the length of
 * its result is what choosePrefixAndDrafts expects as promptLength. The prefix is served first and
 * the drafts get what it leaves, so the order of the two budgets matters.
 */
#include "engine/model/prompt_builder.h"

#include <algorithm>
#include <array>

#include "engine/model/model_constants.h"

namespace engine {
namespace {

struct LanguageTag {
  std::array<std::string_view, 4> names;  // empty entries unused
  int32_t nameId;
};

constexpr std::array<LanguageTag, 4> kLanguageTags = {{
    {{"Korean", "ko-KR", "ko", ""}, kKoreanNameId},
    {{"English", "en-US", "en", ""}, kEnglishNameId},
    {{"Japanese", "ja-JP", "ja", ""}, kJapaneseNameId},
    {{"Chinese", "zh-CN", "zh-Hans", "zh"}, kChineseNameId},
}};

// Filtering comes before the budgets are applied, so dropped ids use up no room. The order of the
// rest is kept.
std::vector<int32_t> usableIds(std::span<const int32_t> ids) {
  std::vector<int32_t> out;
  for (int32_t id : ids) {
    if (id < 0 || id >= kVocabSize || isStopToken(id)) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace

bool isStopToken(int32_t id) {
  return id == kEndOfTextId || id == kTurnEndId;
}

std::vector<int32_t> languageTagIds(std::string_view language) {
  for (const LanguageTag& tag : kLanguageTags) {
    for (std::string_view name : tag.names) {
      // Without the empty check, an empty language would match the unused slot of the first entry
      // and get the Korean tag instead of none.
      if (!name.empty() && name == language) {
        return {kLanguageWordId, tag.nameId, kTranscriptMarkerId};
      }
    }
  }
  if (language == "auto" || language == "none" || language.empty() ||
      language.find(',') != std::string_view::npos) {
    return {};
  }
  return {kLanguageWordId, kKoreanNameId, kTranscriptMarkerId};
}

Prompt buildPrompt(std::span<const int32_t> glossaryIds, int64_t audioRows,
                   std::string_view language) {
  Prompt prompt;
  std::vector<int32_t>& ids = prompt.ids;
  ids = {kTurnStartId, kSystemRoleId, kLineBreakId};
  ids.insert(ids.end(), glossaryIds.begin(), glossaryIds.end());
  ids.insert(ids.end(),
             {kTurnEndId, kLineBreakId, kTurnStartId, kUserRoleId, kLineBreakId, kAudioStartId});
  // Equals audioStart, since the fixed six ids after the glossary include the audio start id: 5
  // glossary ids give 3 + 5 + 6 = 14.
  prompt.systemPrefixLength = static_cast<int64_t>(glossaryIds.size()) + kSystemPrefixFixedTokens;
  prompt.audioStart = static_cast<int64_t>(ids.size());
  // A negative count cast to size_t would become huge, hence the floor at 0.
  ids.insert(ids.end(), static_cast<size_t>(std::max<int64_t>(audioRows, 0)), kAudioPlaceholderId);
  ids.insert(ids.end(),
             {kAudioEndId, kTurnEndId, kLineBreakId, kTurnStartId, kAssistantRoleId, kLineBreakId});
  std::vector<int32_t> tag = languageTagIds(language);
  ids.insert(ids.end(), tag.begin(), tag.end());
  return prompt;
}

TokenBudget choosePrefixAndDrafts(int64_t promptLength, int maxNewTokens,
                                  std::span<const int32_t> prefixTokens,
                                  std::span<const int32_t> draftTokens) {
  TokenBudget budget;
  std::vector<int32_t> prefix = usableIds(prefixTokens);
  std::vector<int32_t> drafts = usableIds(draftTokens);
  // With a prompt of 400 ids and maxNewTokens 192 this is min(496 - 400, 192 - 8) = 96. A prompt
  // past position 496 gives 0 rather than a negative count.
  const int64_t prefixBudget = std::max<int64_t>(
      0, std::min<int64_t>(kPrefixPositionLimit - promptLength,
                           static_cast<int64_t>(maxNewTokens) - kPrefixTokenReserve));
  const size_t used = static_cast<size_t>(std::min<int64_t>(prefixBudget, prefix.size()));
  budget.prefix.assign(prefix.begin(), prefix.begin() + used);
  const int64_t length = promptLength + static_cast<int64_t>(used);
  int64_t draftBudget = 0;
  // Past position 510 the difference below would be negative and turn into a huge size_t, so the
  // budget stays 0.
  if (length <= kLastWritablePosition) {
    // Continuing the example, length is 496 and the budget is min(14, 95, 80) = 14. The 1 taken
    // off leaves one new token to decode after prefix and drafts.
    draftBudget = std::min(
        {kLastWritablePosition - length,
         std::max<int64_t>(static_cast<int64_t>(maxNewTokens) - static_cast<int64_t>(used) - 1, 0),
         kMaxDraftTokens});
  }
  const size_t draftsUsed = static_cast<size_t>(std::min<int64_t>(draftBudget, drafts.size()));
  budget.drafts.assign(drafts.begin(), drafts.begin() + draftsUsed);
  return budget;
}

}  // namespace engine
