/*
 * Cuts text into sentences by scanning code points and then words. split_line_into_pieces drives
 * the work: split_at_sentence_marks yields trimmed segments, and the words of each are gathered in
 * a group until is_korean_sentence_end_word accepts the newest one. A time label has to come off
 * before parse_source_prefix runs, because that function looks only at the start of its text.
 * Segments, time labels and the rests are views into the caller's text, which must outlive them;
 * pieces own their strings.
 */
#include "app/core/line_rules.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "app/core/text_scan.h"
#include "base/unicode.h"

namespace studio {
namespace {

constexpr size_t kPoliteEndingMinCharacters = 5;
constexpr size_t kKoreanEndingMinWords = 3;

constexpr std::string_view kSourcePrefixSystem = "[시스템]";
constexpr std::string_view kSourcePrefixMic = "[마이크]";
constexpr std::string_view kSourcePrefixMedia = "[영상]";

constexpr std::array<char32_t, 9> kClosingMarks = {
    U'"', U'\'', U')', U']', U'\u2019', U'\u201D', U'\u300D', U'\u300F', U'\uFF09'};
// The ASCII full stop is left out because it needs the bare-number test in
// is_korean_sentence_end_word.
constexpr std::array<char32_t, 6> kSentenceEndMarks = {U'!',      U'?',      U'\u2026',
                                                       U'\u3002', U'\uFF01', U'\uFF1F'};
constexpr std::array<char32_t, 6> kTrailingCjkPunctuation = {U'\u3001', U'\u3002', U'\u301C',
                                                             U'\u30FB', U'\uFF01', U'\uFF1F'};
// Marks that end a segment of a line, and those that stay with it when they follow.
constexpr std::array<char32_t, 3> kSegmentEndMarks = {U'\u3002', U'\uFF01', U'\uFF1F'};
constexpr std::array<char32_t, 8> kSegmentTrailers = {U'\u3002', U'\u300D', U'\u300F', U'"',
                                                      U'\'',     U'\uFF01', U'\uFF09', U'\uFF1F'};

// The array size must match the list: a missing entry would become an empty view, and every text
// ends with an empty view. The same holds for kKoreanEndings.
constexpr std::array<std::string_view, 15> kJapanesePoliteEndings = {
    "です",   "ます",   "でした", "ました",   "ません",   "ですね",   "ですよ",    "ですか",
    "ますね", "ますよ", "ますか", "ましょう", "でしょう", "ください", "ございます"};

constexpr std::array<std::string_view, 30> kKoreanEndings = {
    "습니다", "ㅂ니다", "입니다", "였습니다", "겠습니다", "랍니다", "네요", "군요", "어요", "아요",
    "해요",   "예요",   "이에요", "거예요",   "까요",     "나요",   "가요", "지요", "죠",   "세",
    "십시오", "했다",   "됐다",   "한다",     "된다",     "있다",   "없다", "이다", "였다", "겠다"};

template <size_t N>
bool is_one_of(char32_t c, const std::array<char32_t, N>& set) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= U'!' && c <= U'/') || (c >= U':' && c <= U'@') || (c >= U'[' && c <= U'`') ||
         (c >= U'{' && c <= U'~');
}

// Drops trailing code points for which `drop` holds.
template <typename Predicate>
std::string_view trim_end_where(std::string_view text, Predicate drop) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end;
    // The step back is made on a copy, so a code point that is kept stays whole inside the result.
    if (!drop(previous_code_point(text, start))) break;
    end = start;
  }
  return text.substr(0, end);
}

template <size_t N>
bool ends_with_any(std::string_view text, const std::array<std::string_view, N>& endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](std::string_view ending) { return text.ends_with(ending); });
}

// True for an empty text, so the caller tests for that first.
bool is_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string join_words(const std::vector<std::string_view>& words) {
  std::string joined;
  for (std::string_view word : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return joined;
}

struct Segment {
  std::string_view text;
  bool ended = false;
};

std::vector<Segment> split_at_sentence_marks(std::string_view body) {
  std::vector<Segment> segments;
  size_t start = 0;
  size_t pos = 0;
  // Moves the start on even when the stretch is blank, so white space between two marks yields no
  // segment.
  auto emit = [&](size_t end, bool ended) {
    const std::string_view trimmed = trim_white_space_view(body.substr(start, end - start));
    if (!trimmed.empty()) segments.push_back({trimmed, ended});
    start = end;
  };
  while (pos < body.size()) {
    if (!is_one_of(next_code_point(body, pos), kSegmentEndMarks)) continue;
    // Takes closing quotes and repeated marks into the same segment: "はい。」次" gives "はい。」" as ended
    // and "次" as not ended.
    while (pos < body.size()) {
      size_t next = pos;
      if (!is_one_of(next_code_point(body, next), kSegmentTrailers)) break;
      pos = next;
    }
    emit(pos, true);
  }
  emit(body.size(), false);
  return segments;
}

}  // namespace

SourcePrefix parse_source_prefix(std::string_view line) {
  const std::string_view text = trim_start_white_space(line);
  for (auto [prefix, label] :
       {std::pair{kSourcePrefixSystem, kSourceSystem}, std::pair{kSourcePrefixMic, kSourceMic},
        std::pair{kSourcePrefixMedia, kSourceMedia}}) {
    if (text.starts_with(prefix)) {
      return {label, trim_start_white_space(text.substr(prefix.size()))};
    }
  }
  return {std::nullopt, text};
}

TimeLabel split_time_label(std::string_view text) {
  if (!text.starts_with('[')) return {std::nullopt, text};
  const size_t close = text.find("] ");
  if (close == std::string_view::npos) return {std::nullopt, text};
  // For "[00:12] hello" the bracket closes at 6, so the label is the 5 bytes "00:12" and the rest
  // starts at 8.
  const std::string_view label = text.substr(1, close - 1);
  if (label == kSourceSystem || label == kSourceMic) return {std::nullopt, text};
  return {label, text.substr(close + 2)};
}

bool is_korean_sentence_end_word(std::string_view text, size_t word_count) {
  std::string_view rest =
      trim_end_where(text, [](char32_t c) { return is_one_of(c, kClosingMarks); });
  if (rest.empty()) return false;
  const char32_t last = last_code_point(rest);
  if (is_one_of(last, kSentenceEndMarks)) return true;
  if (last == U'.') {
    // "끝." and "..." end a sentence here, while "2024." leaves "2024" and goes on to the ending
    // tests, which it fails.
    rest = trim_end_where(rest, [](char32_t c) { return c == U'.'; });
    // A bare number before the dot is a list number or a year, not a sentence end.
    if (rest.empty() || !is_ascii_digits(rest)) return true;
  }
  // Uncovers an ending that stands before a comma or similar mark, as in "있다,".
  rest = trim_end_where(rest, [](char32_t c) {
    return is_ascii_punctuation(c) || is_one_of(c, kTrailingCjkPunctuation);
  });
  // Comes before the word count test because Japanese is written without spaces, so a whole
  // sentence may be one word. The length test covers the word with its ending: "お元気です" has 5
  // characters and passes, "です" alone does not.
  if (ends_with_any(rest, kJapanesePoliteEndings) &&
      character_count(rest) >= kPoliteEndingMinCharacters) {
    return true;
  }
  // "밥을 먹었어요" is two words and does not end here; "저는 밥을 먹었어요" is three and does.
  if (word_count < kKoreanEndingMinWords) return false;
  return ends_with_any(rest, kKoreanEndings);
}

std::vector<LinePiece> split_line_into_pieces(std::string_view body) {
  std::vector<LinePiece> pieces;
  for (const Segment& segment : split_at_sentence_marks(body)) {
    std::vector<std::string_view> group;
    for (std::string_view word : split_white_space(segment.text)) {
      group.push_back(word);
      // The count starts again after each piece, so in "저는 밥을 먹었어요 그리고 잤어요" the last two words
      // stay together as a piece that has not ended.
      if (is_korean_sentence_end_word(word, group.size())) {
        pieces.push_back({join_words(group), true});
        group.clear();
      }
    }
    if (group.empty()) continue;
    std::string joined = join_words(group);
    // The joined text can pass where its last word failed: "です" is too short alone, but "お元気 です"
    // reaches the minimum length.
    const bool ended = segment.ended || is_korean_sentence_end_word(joined, group.size());
    pieces.push_back({std::move(joined), ended});
  }
  return pieces;
}

bool joins_without_space(char32_t last_of_previous, char32_t first_of_next) {
  auto is_kana_or_han = [](char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF65 && c <= 0xFF9F);
  };
  // Both sides must match, so kana next to a Latin letter or Hangul gives false, and so does "。",
  // which lies below the kana range.
  return is_kana_or_han(last_of_previous) && is_kana_or_han(first_of_next);
}

}  // namespace studio
