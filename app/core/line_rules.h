// The rules that cut a finished backend line into sentences: its time label and source prefix,
// where a sentence ends, and the pieces a line splits into before they are placed.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

inline constexpr std::string_view kSourceSystem = "시스템";
inline constexpr std::string_view kSourceMic = "마이크";
inline constexpr std::string_view kSourceMedia = "영상";

struct SourcePrefix {
  std::optional<std::string_view> source;  // kSourceSystem, kSourceMic or kSourceMedia
  std::string_view rest;                   // a view into the argument
};

// Recognises only "[시스템]", "[마이크]" and "[영상]" after leading white space; the rest is the
// text after the prefix (or the whole text) without its leading white space.
SourcePrefix parse_source_prefix(std::string_view line);

struct TimeLabel {
  std::optional<std::string_view> label;  // inside the leading "[...] "; may be empty
  std::string_view rest;                  // after "] ", or the whole text without a label
};

// A text that begins with "[" and holds "] " has the text up to the first "] " as its time
// label, unless that is exactly "시스템" or "마이크" (a source prefix, kept in the rest).
TimeLabel split_time_label(std::string_view text);

// Whether `text` ends a sentence, where `word_count` is the number of words of the phrase it
// ends. Korean verb endings count only from the third word; Japanese polite endings, closing
// marks and a final '.' after anything but a bare number always count.
bool is_korean_sentence_end_word(std::string_view text, size_t word_count);

struct LinePiece {
  std::string text;  // words joined by single spaces
  bool ended = false;
};

// The body of a line cut at CJK sentence marks and then at words that end a sentence.
// Non-empty pieces, in order; none for a blank body.
std::vector<LinePiece> split_line_into_pieces(std::string_view body);

// Kana, Han ideographs and halfwidth katakana join without a space between them.
bool joins_without_space(char32_t last_of_previous, char32_t first_of_next);

}  // namespace studio
