/*
 * Trims a token list that ends in a loop and formats two log lines, without touching engine state.
 */
#include "engine/model/decode_rules.h"

#include <algorithm>

#include <fmt/format.h>

namespace engine {

bool cutRepetition(std::vector<int32_t>& tokens) {
  // Shorter blocks go first, so a run of one token is cut to a single token and not taken for a
  // longer block.
  for (size_t block = 1; block <= static_cast<size_t>(kMaxRepetitionBlock); ++block) {
    const size_t span = block * kRepetitionCopies;
    if (tokens.size() < span) continue;
    const auto first = tokens.end() - static_cast<std::ptrdiff_t>(span);
    bool repeated = true;
    for (size_t i = block; i < span && repeated; ++i) {
      repeated =
          first[static_cast<std::ptrdiff_t>(i)] == first[static_cast<std::ptrdiff_t>(i % block)];
    }
    if (repeated) {
      // Keeps the first copy: for a block of 2 the span is 12, and 20 tokens become 20 - 12 + 2 =
      // 10.
      tokens.resize(tokens.size() - span + block);
      return true;
    }
  }
  return false;
}

std::string formatTimingLine(const DecodeTiming& t) {
  return fmt::format(
      "QwenOnDeviceASR timing: prefill={:.1f}ms (prefix={}, specAccepted={}/{}, kv={}), "
      "decode={:.1f}ms ({} toks, {:.1f} tok/s), total={:.1f}ms",
      t.prefillMs, t.prefixUsed, t.draftsAccepted, t.draftsOffered, t.int8 ? "int8" : "fp16",
      t.decodeMs, t.tokens, t.tokPerSec, t.totalMs);
}

std::string formatGlossaryLine(size_t terms, size_t tokens, uint64_t hash) {
  return fmt::format("Dudad-Idud glossary updated: {} terms ({} safe tokens, hash={})", terms,
                     tokens, hash);
}

}  // namespace engine
