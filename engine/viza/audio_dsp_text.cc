/*
 * Normalizes, trims, splits and compares text for the overlap and echo checks. Text is first
 * brought to valid NFC, so canonically equal characters have equal bytes and later steps can
 * compare strings directly. Trimming and suffix tests work on grapheme clusters, alphanumeric
 * filtering on code points, and space handling on single bytes.
 */
#include "engine/viza/audio_dsp_text.h"

#include <algorithm>

#include "base/unicode.h"

namespace AudioDSP::text {

namespace {

constexpr char kSpace = ' ';

bool isSetMember(const std::string& character, std::u32string_view set) {
  // A cluster of several code points never matches, so a mark carrying a combining accent is not
  // trimmed.
  const std::u32string points = base::to_code_points(character);
  return points.size() == 1 && set.find(points[0]) != std::u32string_view::npos;
}

}  // namespace

std::string normalizeIncoming(std::string_view text) {
  if (base::is_valid_utf8(text)) return base::to_nfc(text);
  return base::to_nfc(base::sanitize_utf8(text));
}

std::string trimSet(std::string_view text, std::u32string_view set) {
  const std::vector<std::string> characters = base::graphemes(text);
  size_t begin = 0;
  size_t end = characters.size();
  while (begin < end && isSetMember(characters[begin], set)) ++begin;
  while (end > begin && isSetMember(characters[end - 1], set)) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) out += characters[i];
  return out;
}

std::string removeSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough: in UTF-8 the value 0x20 never occurs inside a multi-byte
  // character.
  for (char c : text) {
    if (c != kSpace) out += c;
  }
  return out;
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; an empty text takes one pass and
  // adds nothing.
  while (start <= text.size()) {
    size_t stop = text.find(kSpace, start);
    if (stop == std::string_view::npos) stop = text.size();
    if (stop > start) words.emplace_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return words;
}

std::string joinWords(std::span<const std::string> words, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

std::string alphanumericOnly(std::string_view text) {
  std::u32string kept;
  for (char32_t c : base::to_code_points(text)) {
    if (base::is_letter(c) || base::is_mark(c) || base::is_number(c)) kept += c;
  }
  return base::from_code_points(kept);
}

// An empty needle is found in a non-empty haystack but not in an empty one; isTextEchoOfSystem
// skips empty texts before asking.
bool containsCharacters(std::span<const std::string> haystack,
                        std::span<const std::string> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

bool endsWithCharacters(std::string_view text, std::string_view suffix) {
  const std::vector<std::string> a = base::graphemes(text);
  const std::vector<std::string> b = base::graphemes(suffix);
  // The size test must come first: with a longer suffix, a.end() - b.size() would point before the
  // beginning.
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.end() - b.size());
}

}  // namespace AudioDSP::text
