// The glossary that biases recognition: which terms are kept, the text they join to, its
// hash, and the encoder that turns that text into ids of the model's reduced vocabulary.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr size_t kMaxGlossaryTerms = 25;
inline constexpr size_t kMinGlossaryTermCharacters = 2;
inline constexpr size_t kMaxGlossaryTermCharacters = 48;
inline constexpr int kGlossaryTokenBudget = 88;
inline constexpr std::string_view kGlossarySeparator = ", ";

struct GlossarySelection {
  std::vector<std::string> kept;  // in the caller's order
  std::string joined;             // kept terms joined with ", "
  uint64_t hash = 0;              // FNV-1a 64 of `joined`; 0 when it is empty
};
// Line breaks become spaces, white space is trimmed, terms of fewer than 2 or more than 48
// characters and repeats of a kept term's lowercase form are dropped; at most 25 are kept.
GlossarySelection selectGlossaryTerms(const std::vector<std::string>& terms);

uint64_t fnv1a64(std::string_view bytes);

// Greedy longest-match tokenisation of the trimmed text against `active` (byte string to
// id), at most `maxTokens` ids. Whole characters are preferred, then any byte run of up to 6;
// a byte nothing matches is skipped. Entries whose id is a special token are never used.
std::vector<int32_t> encodeTextSafe(std::string_view text, int maxTokens,
                                    const std::map<std::string, int32_t>& active);

}  // namespace engine
