// Which tokens of the last partial decode the next decode of the same utterance forces
// (prefix) and which it offers for verification (draft).
// Thread-safe (pure function; `decodeText` is called on the caller's thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace viza {

inline constexpr int kUnfixedChunkNum = 2;
inline constexpr size_t kUnfixedTokenNum = 6;

struct PrefixAndDraft {
  std::vector<int32_t> prefix;
  std::optional<std::vector<int32_t>> draft;
};

// The engine's text of token ids, ill-formed UTF-8 as U+FFFD.
using TokenTextDecoder = std::function<std::string(std::span<const int32_t> ids)>;

// Nothing for no tokens. For the first `unfixedChunkNum` partial decodes (chunkId below it) or
// at most `unfixedTokenNum` tokens, everything as draft. Else the prefix is all but the last k
// tokens for the smallest k >= unfixedTokenNum whose prefix does not end inside a multi-byte
// character (its text holds no U+FFFD; without a decoder the first k serves), the draft the
// last k; when no k below the token count qualifies, everything as draft.
PrefixAndDraft splitPrefixAndDraftTokens(std::span<const int32_t> lastPartialTokens, int chunkId,
                                         const TokenTextDecoder& decodeText,
                                         int unfixedChunkNum = kUnfixedChunkNum,
                                         size_t unfixedTokenNum = kUnfixedTokenNum);

}  // namespace viza
