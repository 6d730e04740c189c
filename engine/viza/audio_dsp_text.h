// Character-level helpers of AudioDSP's text heuristics. "Characters" are user-perceived
// characters (grapheme clusters); a "space" is U+0020 only, as in the texts the models write.
// Thread-safe: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace AudioDSP::text {

// Trimmed from single words when comparing repeats.
inline constexpr std::u32string_view kWordTrimSet = U".,?!~";
// Trimmed from a whole text before looking it up in the drop lists.
inline constexpr std::u32string_view kKeyTrimSet = U".?!,~ ";
// Trimmed when comparing overlaps: ASCII and CJK sentence marks, wave dash, prolonged sound mark.
inline constexpr std::u32string_view kStitchTrimSet =
    U".?!,~\u3002\uFF1F\uFF01\u3001\uFF0C\u301C\u30FC ";

// Valid UTF-8 (ill-formed bytes become U+FFFD), NFC.
std::string normalizeIncoming(std::string_view text);

// Removes, at both ends, characters that are one code point of `set`.
std::string trimSet(std::string_view text, std::u32string_view set);

std::string removeSpaces(std::string_view text);

// Pieces between spaces, empty pieces dropped.
std::vector<std::string> splitWords(std::string_view text);
std::string joinWords(std::span<const std::string> words, std::string_view separator);

// Keeps only the code points of the letter, mark and number categories.
std::string alphanumericOnly(std::string_view text);

// Character-wise (never inside a grapheme cluster) containment and suffix tests.
bool containsCharacters(std::span<const std::string> haystack, std::span<const std::string> needle);
bool endsWithCharacters(std::string_view text, std::string_view suffix);

}  // namespace AudioDSP::text
