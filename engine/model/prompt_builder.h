// The chat prompt of a decode: system turn (the glossary), user turn (the audio rows),
// assistant turn with an optional language tag; and the share of caller-supplied prefix and
// draft tokens that fits behind it. Thread-safe: constants and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr int32_t kEndOfTextId = 151643;  // stop token
inline constexpr int32_t kTurnStartId = 151644;
inline constexpr int32_t kTurnEndId = 151645;  // stop token
inline constexpr int32_t kLineBreakId = 198;
inline constexpr int32_t kSystemRoleId = 8948;
inline constexpr int32_t kUserRoleId = 872;
inline constexpr int32_t kAssistantRoleId = 77091;
inline constexpr int32_t kAudioStartId = 151669;
inline constexpr int32_t kAudioPlaceholderId = 151676;
inline constexpr int32_t kAudioEndId = 151670;
inline constexpr int32_t kLanguageWordId = 11528;
inline constexpr int32_t kKoreanNameId = 16134;
inline constexpr int32_t kEnglishNameId = 6364;
inline constexpr int32_t kJapaneseNameId = 10769;
inline constexpr int32_t kChineseNameId = 8453;
inline constexpr int32_t kTranscriptMarkerId = 151704;
inline constexpr std::string_view kTranscriptMarker = "<asr_text>";

// Tokens of the system turn around the glossary ids: 3 before, 6 after.
inline constexpr int64_t kSystemPrefixFixedTokens = 9;
// Cache positions; position kMaxSequencePositions - 1 is never filled.
inline constexpr int64_t kMaxSequencePositions = 512;
inline constexpr int64_t kLastWritablePosition = kMaxSequencePositions - 2;  // 510
inline constexpr int64_t kPrefixPositionLimit = 496;  // prefix tokens end before this position
inline constexpr int kPrefixTokenReserve = 8;         // new tokens the prefix leaves to decode
inline constexpr int64_t kMaxDraftTokens = 80;

bool isStopToken(int32_t id);

// The language tag for a language string (compared exactly): three ids, or none for "auto",
// "none", "" and any list with ","; unknown strings get the Korean tag.
std::vector<int32_t> languageTagIds(std::string_view language);

struct Prompt {
  std::vector<int32_t> ids;
  int64_t systemPrefixLength = 0;  // glossary ids + 9
  int64_t audioStart = 0;          // index of the first audio placeholder
};
Prompt buildPrompt(std::span<const int32_t> glossaryIds, int64_t audioRows,
                   std::string_view language);

struct TokenBudget {
  std::vector<int32_t> prefix;  // used prefix tokens (U of them)
  std::vector<int32_t> drafts;  // used draft tokens (D of them)
};
// Drops stop tokens and ids outside the vocabulary from both lists, then keeps what the
// budgets allow behind a prompt of `promptLength` ids.
TokenBudget choosePrefixAndDrafts(int64_t promptLength, int maxNewTokens,
                                  std::span<const int32_t> prefixTokens,
                                  std::span<const int32_t> draftTokens);

}  // namespace engine
