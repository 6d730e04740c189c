// UTF-8 text helpers over ICU. "Characters" here are user-perceived characters (extended
// grapheme clusters), the unit users count. All functions take and return UTF-8.
// Thread-safe: pure functions (ICU break iterators are made per call or per thread).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

bool is_valid_utf8(std::string_view text);
// Replaces every ill-formed sequence by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Code points of valid UTF-8 (ill-formed bytes decode to U+FFFD).
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view code_points);

// Extended grapheme clusters.
std::vector<std::string> graphemes(std::string_view text);
size_t grapheme_count(std::string_view text);
// The first / last `count` characters (all of the text when it is shorter).
std::string grapheme_prefix(std::string_view text, size_t count);
std::string grapheme_suffix(std::string_view text, size_t count);

// Unicode White_Space property (includes U+3000, U+00A0, U+2028; excludes U+200B).
bool is_white_space(char32_t c);
// Trims White_Space (and so line breaks) at both ends.
std::string trim_white_space(std::string_view text);

// General category tests.
bool is_letter(char32_t c);       // L*
bool is_mark(char32_t c);         // M*
bool is_number(char32_t c);       // N*
bool is_punctuation(char32_t c);  // P*
bool is_symbol(char32_t c);       // S*
bool is_hangul(char32_t c);       // Hangul script (syllables and jamo)
// Hiragana or Katakana script, plus the Common/Inherited marks only those two scripts use:
// U+30FC prolonged sound mark, U+3099/U+309A voiced sound marks and their halfwidth forms.
bool is_kana(char32_t c);
bool is_han(char32_t c);  // Han script

// Full case mapping, locale-independent (root locale).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Canonical composition. Text from outside is normalised at the edges with this.
std::string to_nfc(std::string_view text);

// Splits valid UTF-8 into consecutive pieces of at most max_bytes (for libraries that index
// with 32 bits), cutting between two ASCII characters other than CR LF where one exists, else
// at a code point boundary. A single sequence longer than max_bytes stays whole.
std::vector<std::string_view> split_utf8_pieces(std::string_view text, size_t max_bytes);

}  // namespace base
