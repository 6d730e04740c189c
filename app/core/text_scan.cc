/*
 * Decodes UTF-8 one code point at a time in either direction and builds trimming, splitting and
 * word counting on those steps. The backward step finds a likely start and lets the forward
 * decoder confirm it, so one set of decoding rules serves both. A step moves by at least one byte
 * even on bad input, which is what ends the loops here. Trimmed and split results are views into
 * the caller's text and must not outlive it. Character counts and the tail cut work on graphemes
 * instead, which may span several code points.
 */
#include "app/core/text_scan.h"

#include "base/unicode.h"

namespace studio {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

// The high bits of the lead byte give the length and its low bits start the value; each
// continuation byte adds six bits. For C3 A9 the lead gives 3, and 3 shifted by six plus 0x29
// makes 0xE9, "é".
char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    ++pos;
    return kReplacement;
  }
  // The text ends inside the sequence. Only the lead byte is consumed, so the bytes after it are
  // still read one by one.
  if (pos + length > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) {
      // Moving past the lead alone keeps the byte that broke the sequence: E2 41 reads as U+FFFD
      // and then "A".
      ++pos;
      return kReplacement;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  pos += length;
  return value;
}

// For "aé" with end 3, the start steps back over A9 to C3 at 1; decoding from there stops exactly
// at 3, so the result is "é" and end becomes 1.
char32_t previous_code_point(std::string_view text, size_t& end) {
  size_t start = end - 1;
  // A lead byte is at most three continuation bytes back.
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  size_t pos = start;
  const char32_t value = next_code_point(text, pos);
  // With "a" and a stray 0x80, the start goes back to the "a", but decoding that stops at 1
  // instead of 2, so just the stray byte is taken.
  if (pos != end) {
    // Not one well-formed sequence ending here: the last byte alone.
    end -= 1;
    return kReplacement;
  }
  end = start;
  return value;
}

char32_t first_code_point(std::string_view text) {
  if (text.empty()) return 0;
  size_t pos = 0;
  return next_code_point(text, pos);
}

char32_t last_code_point(std::string_view text) {
  if (text.empty()) return 0;
  size_t end = text.size();
  return previous_code_point(text, end);
}

std::string_view trim_start_white_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // A trial position, so the first character that is not white space is looked at without being
    // skipped.
    size_t next = pos;
    if (!base::is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end;
    if (!base::is_white_space(previous_code_point(text, start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space_view(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

bool is_blank(std::string_view text) {
  return trim_start_white_space(text).empty();
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  // npos means that no word is open. A word opens at its first character and closes at the white
  // space after it, or at the end of the text below.
  size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const size_t here = pos;
    const bool white = base::is_white_space(next_code_point(text, pos));
    if (white && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, here - word_start));
      word_start = std::string_view::npos;
    } else if (!white && word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// Counts each change from white space to a word, which gives the size of split_white_space without
// building the list.
size_t count_words(std::string_view text) {
  size_t count = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const bool white = base::is_white_space(next_code_point(text, pos));
    if (!white && !in_word) ++count;
    in_word = !white;
  }
  return count;
}

size_t character_count(std::string_view text) {
  return base::grapheme_count(text);
}

}  // namespace studio

namespace studio {

// For "one two six" with max_chars 6 and a window of 3, the tail "wo six" has its space within the
// window, so the result is "… six". With a window of 2 it stays "… wo six". The "… " comes on top
// of max_chars.
std::string cut_to_last_characters(std::string_view text, size_t max_chars,
                                   size_t white_space_window) {
  const std::vector<std::string> characters = base::graphemes(text);
  if (characters.size() <= max_chars) return std::string(text);
  const size_t first = characters.size() - max_chars;
  size_t start = first;
  for (size_t i = first; i < characters.size() && i < first + white_space_window; ++i) {
    if (base::is_white_space(first_code_point(characters[i]))) {
      start = i;
      // Steps over the whole run of white space, so the tail opens on a word, or is empty if
      // nothing else follows.
      while (start < characters.size() &&
             base::is_white_space(first_code_point(characters[start]))) {
        ++start;
      }
      break;
    }
  }
  std::string result = "… ";
  for (size_t i = start; i < characters.size(); ++i) result += characters[i];
  return result;
}

}  // namespace studio
