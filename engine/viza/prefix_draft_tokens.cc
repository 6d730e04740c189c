/*
 * Splits the last decode's tokens by moving the cut back from the tail until the text before it
 * decodes without a replacement character. No state is kept between calls, and the remaining
 * prefix is decoded afresh for each cut tried.
 */
#include "engine/viza/prefix_draft_tokens.h"

#include <string_view>

namespace viza {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

PrefixAndDraft splitPrefixAndDraftTokens(std::span<const int32_t> lastPartialTokens, int chunkId,
                                         const TokenTextDecoder& decodeText, int unfixedChunkNum,
                                         size_t unfixedTokenNum) {
  const size_t count = lastPartialTokens.size();
  if (count == 0) return {};
  const std::vector<int32_t> all(lastPartialTokens.begin(), lastPartialTokens.end());
  if (chunkId < unfixedChunkNum || count <= unfixedTokenNum) return {{}, all};
  // The check above guarantees a first pass, and k < count keeps the prefix non-empty. With 10
  // tokens and 6 unfixed, prefixes of 4, 3, 2 and 1 tokens are tried in turn.
  for (size_t k = unfixedTokenNum; k < count; ++k) {
    const std::span<const int32_t> prefix = lastPartialTokens.first(count - k);
    if (decodeText && decodeText(prefix).find(kReplacementCharacter) != std::string::npos) {
      continue;  // the forced part would end inside a character
    }
    return {std::vector<int32_t>(prefix.begin(), prefix.end()),
            std::vector<int32_t>(lastPartialTokens.begin() + static_cast<ptrdiff_t>(count - k),
                                 lastPartialTokens.end())};
  }
  return {{}, all};
}

}  // namespace viza
