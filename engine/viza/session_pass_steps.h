// Small pieces shared by the files of one live-session pass: ring-clock arithmetic that never
// wraps, decoded-text trimming and the shape of a "partial" event.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "engine/viza/prefix_draft_tokens.h"

namespace viza::pass {

inline constexpr int kFinishTokens = 160;
inline constexpr size_t kMinDecodeSamples = 3200;  // 0.2 s
inline constexpr uint64_t kSamplesPerMs = 16;

inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Samples at 16 kHz as whole milliseconds, truncated.
inline uint64_t samplesToMs(size_t samples) {
  return static_cast<uint64_t>(samples) / kSamplesPerMs;
}

// A decoded text without white space and line breaks at either end.
inline std::string trimmed(std::string_view text) {
  return base::trim_white_space(text);
}

inline std::optional<std::span<const int32_t>> draftOf(const PrefixAndDraft& tokens) {
  if (!tokens.draft) return std::nullopt;
  return std::span<const int32_t>(*tokens.draft);
}

inline nlohmann::json partialEvent(const std::string& line, const std::string& committed,
                                   const std::string& volatileText, const std::string& speaker) {
  return {{"type", "partial"},           {"text", line},
          {"committed_text", committed}, {"volatile_text", volatileText},
          {"committed_translation", ""}, {"volatile_translation", ""},
          {"speaker", speaker}};
}

}  // namespace viza::pass
