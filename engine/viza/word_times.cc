/*
 * Estimates when each word of an utterance was spoken by sharing its duration out in proportion to
 * word length. The text is split at white space, each word is weighted by its grapheme count, and
 * a cursor moves from the start by each word's share. Minimum steps and lengths keep short words
 * visible, so the times can run past the given end. Sums saturate instead of wrapping, which keeps
 * extreme inputs from producing times that jump back.
 */
#include "engine/viza/word_times.h"

#include <algorithm>
#include <limits>

#include "base/unicode.h"

namespace viza {
namespace {

constexpr uint64_t kUntimedWordMs = 220;
constexpr uint64_t kMinWordShareMs = 120;
constexpr uint64_t kMinAdvanceMs = 80;
constexpr uint64_t kMinLengthMs = 60;
constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

uint64_t addSaturating(uint64_t a, uint64_t b) {
  return b > kTop - a ? kTop : a + b;
}
// The test for zero also keeps the division from dividing by zero.
uint64_t mulSaturating(uint64_t a, uint64_t b) {
  return a != 0 && b > kTop / a ? kTop : a * b;
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::u32string piece;
  for (const char32_t c : base::to_code_points(text)) {
    if (base::is_white_space(c)) {
      if (!piece.empty()) words.push_back(base::from_code_points(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  // The last word has no white space after it and is added here; empty pieces are skipped, so runs
  // of spaces yield no words.
  if (!piece.empty()) words.push_back(base::from_code_points(piece));
  return words;
}

}  // namespace

std::vector<WordTime> estimateWordTimes(std::string_view text, uint64_t uttStartMs,
                                        uint64_t uttEndMs) {
  const std::vector<std::string> words = splitWords(text);
  std::vector<WordTime> times;
  if (words.empty()) return times;
  const uint64_t n = words.size();
  // An end at or before the start counts as untimed: three words then get 660 ms.
  const uint64_t duration =
      uttEndMs > uttStartMs ? uttEndMs - uttStartMs : mulSaturating(n, kUntimedWordMs);
  const uint64_t total = std::max(mulSaturating(n, kMinWordShareMs), duration);
  const uint64_t limit = addSaturating(uttStartMs, total);

  std::vector<uint64_t> chars;
  uint64_t sum = 0;
  for (const std::string& word : words) {
    chars.push_back(std::max<uint64_t>(1, base::grapheme_count(word)));
    sum = addSaturating(sum, chars.back());
  }
  sum = std::max<uint64_t>(1, sum);

  uint64_t cursor = uttStartMs;
  for (size_t i = 0; i < words.size(); ++i) {
    // chars x total / sum without overflow: 128-bit product.
    const auto share =
        static_cast<uint64_t>(static_cast<unsigned __int128>(chars[i]) * total / sum);
    const uint64_t step = std::max(share, kMinAdvanceMs);
    // Two words of 1 and 19 characters over 200 ms get a total of 240. The first share is 12,
    // raised to 80, so it spans 0 to 80. The second share of 228 would end at 308 and is cut to
    // 240. The 60 ms minimum outranks that limit.
    const uint64_t end =
        std::max(addSaturating(cursor, kMinLengthMs), std::min(addSaturating(cursor, step), limit));
    times.push_back({words[i], cursor, end});
    cursor = addSaturating(cursor, step);
  }
  return times;
}

}  // namespace viza
