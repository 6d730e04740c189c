// Overlap stitching: a new decode often starts by repeating the end of the previous line.
#include <algorithm>

#include "base/unicode.h"
#include "engine/viza/audio_dsp.h"
#include "engine/viza/audio_dsp_text.h"

namespace AudioDSP {

namespace {

constexpr size_t kMaxOverlapWords = 10;
constexpr size_t kMinOverlapChars = 3;
constexpr size_t kMinSingleWordOverlapChars = 2;
// The word-suffix rule: the previous word must have at least 3 characters, the new one 2.
constexpr size_t kMinSuffixHostChars = 3;
constexpr size_t kMinSuffixChars = 2;

// Joins without a separator and trims only the ends, so {"ice", "cream."} gives "icecream", while
// a comma between two words stays in the key.
std::string overlapKey(std::span<const std::string> words) {
  return text::trimSet(text::joinWords(words, ""), text::kStitchTrimSet);
}

std::string wordsAfter(const std::vector<std::string>& words, size_t skip) {
  const std::span<const std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(skip),
                                          words.end());
  return base::trim_white_space(text::joinWords(rest, " "));
}

}  // namespace

// Tests go from the widest repeat to the narrowest: the whole text, then runs of words, then the
// tail of one word. With "we go to the store" before "the store is open", k = 4 and k = 3 fail, k
// = 2 gives "thestore" on both sides, and "is open" is returned.
std::string stitchOverlapText(std::string_view prevText, std::string_view newText) {
  const std::string p = base::trim_white_space(text::normalizeIncoming(prevText));
  const std::string q = base::trim_white_space(text::normalizeIncoming(newText));
  if (p.empty() || q.empty()) return q;

  const std::string pWhole = text::removeSpaces(text::trimSet(p, text::kStitchTrimSet));
  // Two texts made only of trimmed marks both reduce to nothing; the empty check keeps them from
  // counting as a repeat.
  if (!pWhole.empty() && pWhole == text::removeSpaces(text::trimSet(q, text::kStitchTrimSet))) {
    return "";
  }

  const std::vector<std::string> pw = text::splitWords(p);
  const std::vector<std::string> qw = text::splitWords(q);
  const std::span<const std::string> pWords(pw);
  const std::span<const std::string> qWords(qw);
  // Longest run first, since a shorter match would leave part of the repeat in the result.
  for (size_t k = std::min({kMaxOverlapWords, pw.size(), qw.size()}); k >= 1; --k) {
    const std::string tail = overlapKey(pWords.last(k));
    const size_t minChars = k == 1 ? kMinSingleWordOverlapChars : kMinOverlapChars;
    if (base::grapheme_count(tail) < minChars) continue;
    if (tail == overlapKey(qWords.first(k))) return wordsAfter(qw, k);
  }

  if (!pw.empty() && !qw.empty()) {
    const std::string lastWord = text::trimSet(pw.back(), text::kStitchTrimSet);
    const std::string firstWord = text::trimSet(qw.front(), text::kStitchTrimSet);
    // Catches a decode that restarts inside a word: after "understand", "stand up" becomes "up".
    if (base::grapheme_count(lastWord) >= kMinSuffixHostChars &&
        base::grapheme_count(firstWord) >= kMinSuffixChars && lastWord != firstWord &&
        text::endsWithCharacters(lastWord, firstWord)) {
      return wordsAfter(qw, 1);
    }
  }
  return q;
}

}  // namespace AudioDSP
