// Small UTF-8 scanning helpers for the transcript rules: stepping over code points and trimming
// Unicode White_Space on views, without copying. Ill-formed bytes read as U+FFFD, one byte each.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// The code point starting at `pos`; advances `pos` past it. `pos` must be below text.size().
char32_t next_code_point(std::string_view text, size_t& pos);
// The code point ending at `end`; moves `end` back to its start. `end` must be above 0.
char32_t previous_code_point(std::string_view text, size_t& end);

char32_t first_code_point(std::string_view text);  // 0 for the empty text
char32_t last_code_point(std::string_view text);   // 0 for the empty text

std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
std::string_view trim_white_space_view(std::string_view text);
bool is_blank(std::string_view text);

// Runs of characters between Unicode White_Space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);
size_t count_words(std::string_view text);

// User-perceived characters.
size_t character_count(std::string_view text);

}  // namespace studio

namespace studio {

// The text when it has at most max_chars characters; otherwise "… " and its last max_chars
// characters, starting at a word when white space occurs among the first
// `white_space_window` characters of that tail.
std::string cut_to_last_characters(std::string_view text, size_t max_chars,
                                   size_t white_space_window);

}  // namespace studio
