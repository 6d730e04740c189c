/*
 * Checks, repairs, splits and classifies UTF-8 text, with ICU supplying break rules, character
 * properties, case mapping and normalisation. decode_at judges byte sequences for the whole code,
 * so validation, repair and decoding agree on where an ill-formed sequence ends. Grapheme,
 * trimming, case and normalisation functions first call valid_view, which yields the caller's
 * bytes or a repaired copy in a local string. Text bound for grapheme breaking, case mapping or
 * normalisation is then cut by split_utf8_pieces, and offsets or results are joined across the
 * pieces. A break iterator kept per thread is the state that outlives a call.
 */
#include "base/unicode.h"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

namespace base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;
// ICU indexes text with 32-bit integers; longer text is handed over in pieces of this size.
constexpr size_t kMaxIcuPiece = size_t{1} << 30;
// Enough for every script extension list ICU knows (the longest has about twenty entries).
constexpr int32_t kMaxScriptExtensions = 64;

// Continuation bytes have the bit pattern 10xxxxxx, that is 0x80 to 0xBF.
bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Callers advance by length for valid and ill-formed input alike; as it is at least one, their
// loops end. The valid flag is needed because a genuine U+FFFD in the text decodes to the same
// code point as an error.
struct Decoded {
  char32_t code_point;  // kReplacement when ill-formed
  size_t length;        // bytes consumed, at least one
  bool valid;
};

// Decodes one sequence at `at` (< text.size()). An ill-formed sequence consumes its maximal
// valid prefix, so each one becomes exactly one U+FFFD.
Decoded decode_at(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  size_t needed = 0;
  char32_t code_point = 0;
  // Limits for the second byte, narrowed below for four leads. Later bytes take the full
  // continuation range.
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;  // no overlong forms
    if (lead == 0xED) second_max = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;  // no overlong forms
    if (lead == 0xF4) second_max = 0x8F;  // nothing above U+10FFFF
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 to FF
    // cannot begin a sequence.
    return {kReplacement, 1, false};
  }
  size_t length = 1;
  for (size_t k = 0; k < needed; ++k) {
    const size_t i = at + length;
    if (i >= text.size()) return {kReplacement, length, false};
    const unsigned char next = byte(i);
    const unsigned char low = k == 0 ? second_min : 0x80;
    const unsigned char high = k == 0 ? second_max : 0xBF;
    // The offending byte is not consumed, so decoding resumes on it: E2 82 41 gives one error of
    // length 2, then "A".
    if (next < low || next > high) return {kReplacement, length, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (next & 0x3F);
    ++length;
  }
  return {code_point, length, true};
}

// Surrogates and values above U+10FFFF have no UTF-8 form and are written as U+FFFD, so the
// appended bytes are valid for any argument. Example: U+00E9 takes the two-byte branch and gives
// C3 A9.
void append_utf8(char32_t c, std::string* out) {
  if (c > kMaxCodePoint || (c >= kSurrogateFirst && c <= kSurrogateLast)) c = kReplacement;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Valid UTF-8 view of `text`: the text itself when valid, else its sanitised copy in *storage.
std::string_view valid_view(std::string_view text, std::string* storage) {
  // The result points into text or *storage, so both must outlive it.
  if (is_valid_utf8(text)) return text;
  *storage = sanitize_utf8(text);
  return *storage;
}

// The size must fit int32_t; callers pass pieces of at most 2^30 bytes.
icu::StringPiece icu_piece(std::string_view piece) {
  return icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size()));
}

// An iterator carries its text and position, so threads cannot share one; each builds its own on
// first use and keeps ownership. If creation fails, the null is kept too, and that thread does not
// try again.
icu::BreakIterator* character_breaker() {
  thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return breaker.get();
}

// Calls visit(begin, end) with the byte range of each character of valid UTF-8, in order,
// until visit returns false.
template <typename Visit>
void for_each_grapheme(std::string_view valid, Visit visit) {
  // Walks on one thread share this iterator, so visit must not start another walk: that would
  // replace the text under the running loop.
  icu::BreakIterator* breaker = character_breaker();
  // Start of the current piece within valid. Iterator offsets count from the piece, so base is
  // added before they reach visit.
  size_t base = 0;
  for (std::string_view piece : split_utf8_pieces(valid, kMaxIcuPiece)) {
    UErrorCode status = U_ZERO_ERROR;
    // A UText over UTF-8 makes the iterator report byte offsets instead of UTF-16 ones, so they
    // can slice the text directly.
    UText* utext = breaker != nullptr ? utext_openUTF8(nullptr, piece.data(),
                                                       static_cast<int64_t>(piece.size()), &status)
                                      : nullptr;
    if (utext != nullptr) breaker->setText(utext, status);
    if (utext == nullptr || U_FAILURE(status)) {
      // Without break rules, fall back to one character per code point.
      if (utext != nullptr) utext_close(utext);
      // Combining sequences come apart here: "e" followed by U+0301 is visited as two characters.
      for (size_t at = 0; at < piece.size();) {
        const size_t length = decode_at(piece, at).length;
        if (!visit(base + at, base + at + length)) return;
        at += length;
      }
    } else {
      bool go_on = true;
      int32_t begin = breaker->first();
      // Each boundary ends one range and begins the next: CR LF "a" has boundaries 0, 2 and 3,
      // giving the ranges 0-2 and 2-3.
      for (int32_t end = breaker->next(); go_on && end != icu::BreakIterator::DONE;
           begin = end, end = breaker->next()) {
        go_on = visit(base + static_cast<size_t>(begin), base + static_cast<size_t>(end));
      }
      // Closed before go_on is examined, so an early stop releases it as well.
      utext_close(utext);
      if (!go_on) return;
    }
    base += piece.size();
  }
}

// The macro yields a single bit for the general category of c, so one test covers a whole group of
// categories.
bool has_category(char32_t c, uint32_t mask) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

// A failed lookup gives a code that equals none of the scripts the callers compare with.
UScriptCode script_of(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) ? script : USCRIPT_INVALID_CODE;
}

}  // namespace

// Stops at the first ill-formed sequence. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_at(text, at);
    if (!decoded.valid) return false;
    at += decoded.length;
  }
  return true;
}

// Well-formed bytes are copied unchanged. The result can outgrow the reservation, since one bad
// byte becomes the three bytes of U+FFFD.
std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_at(text, at);
    if (decoded.valid) {
      out.append(text.substr(at, decoded.length));
    } else {
      append_utf8(kReplacement, &out);
    }
    at += decoded.length;
  }
  return out;
}

// Ill-formed sequences need no test, as decode_at already returns U+FFFD for them. Each code point
// uses at least one byte, so the reservation suffices.
std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_at(text, at);
    out.push_back(decoded.code_point);
    at += decoded.length;
  }
  return out;
}

// One reserved byte per code point is exact for ASCII; other text makes the string grow.
std::string from_code_points(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(c, &out);
  return out;
}

// The pieces are consecutive views without gaps, so joining them restores the text, whose bytes
// must outlive them. Empty text gives no pieces. A limit of zero is raised to one because a zero
// step could yield the same empty piece forever.
std::vector<std::string_view> split_utf8_pieces(std::string_view text, size_t max_bytes) {
  std::vector<std::string_view> pieces;
  if (max_bytes == 0) max_bytes = 1;
  const auto is_ascii = [&](size_t i) { return static_cast<unsigned char>(text[i]) < 0x80; };
  size_t start = 0;
  while (text.size() - start > max_bytes) {
    const size_t limit = start + max_bytes;
    // Zero means that no cut has been found; a real one lies above start.
    size_t cut = 0;
    // Between two ASCII characters (never inside CR LF) no character, composition or case
    // context spans the cut.
    for (size_t p = limit; p > start; --p) {
      // Reading text[p] at the limit is in range because more than max_bytes bytes remain. With
      // max_bytes 4, "ab", U+00E9, "cd" is cut after "a", then between "c" and "d", giving pieces
      // of 1, 4 and 1 bytes.
      if (is_ascii(p - 1) && is_ascii(p) && !(text[p - 1] == '\r' && text[p] == '\n')) {
        cut = p;
        break;
      }
    }
    if (cut == 0) {
      // No ASCII pair lies in reach, so cut at the limit, moved back to the start of a sequence. A
      // character made of several code points may be divided here.
      cut = limit;
      while (cut > start && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
      // Keeps CR LF together by cutting before the CR, unless that would leave the piece empty.
      if (cut > start + 1 && text[cut - 1] == '\r' && text[cut] == '\n') --cut;
      if (cut == start) {
        // A single sequence longer than max_bytes: keep it whole.
        cut = limit;
        while (cut < text.size() && is_continuation(static_cast<unsigned char>(text[cut]))) ++cut;
      }
    }
    pieces.push_back(text.substr(start, cut - start));
    start = cut;
  }
  // Nothing may remain when a sequence kept whole reached the end; the test avoids an empty last
  // piece.
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// Returns owned copies, since valid may point into the local storage.
std::vector<std::string> graphemes(std::string_view text) {
  std::string storage;
  const std::string_view valid = valid_view(text, &storage);
  std::vector<std::string> out;
  for_each_grapheme(valid, [&](size_t begin, size_t end) {
    out.emplace_back(valid.substr(begin, end - begin));
    return true;
  });
  return out;
}

size_t grapheme_count(std::string_view text) {
  std::string storage;
  const std::string_view valid = valid_view(text, &storage);
  size_t count = 0;
  for_each_grapheme(valid, [&](size_t, size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string grapheme_prefix(std::string_view text, size_t count) {
  std::string storage;
  const std::string_view valid = valid_view(text, &storage);
  size_t taken = 0;
  size_t end_of_prefix = 0;
  // visit counts a character before comparing, so a count of zero must skip the walk or it would
  // take one.
  if (count > 0) {
    for_each_grapheme(valid, [&](size_t, size_t end) {
      end_of_prefix = end;
      return ++taken < count;
    });
  }
  return std::string(valid.substr(0, end_of_prefix));
}

// Walks twice, first to count and then to find the cut. With five characters and a count of 2,
// skip is 3 and the suffix starts where the third one ends.
std::string grapheme_suffix(std::string_view text, size_t count) {
  std::string storage;
  const std::string_view valid = valid_view(text, &storage);
  const size_t total = grapheme_count(valid);
  // Covers empty text too, and keeps the subtraction below from wrapping; skip is then at least
  // one.
  if (count >= total) return std::string(valid);
  const size_t skip = total - count;
  size_t seen = 0;
  size_t start_of_suffix = valid.size();
  for_each_grapheme(valid, [&](size_t, size_t end) {
    if (++seen < skip) return true;
    start_of_suffix = end;
    return false;
  });
  return std::string(valid.substr(start_of_suffix));
}

// Follows the Unicode White_Space property, so U+00A0 and U+3000 count, while the zero-width space
// U+200B does not.
bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

// In one pass, begin stays at the first character that is not white space and end moves past the
// latest, so inner spaces survive: " a b " gives begin 1 and end 4.
std::string trim_white_space(std::string_view text) {
  std::string storage;
  const std::string_view valid = valid_view(text, &storage);
  size_t begin = valid.size();
  size_t end = 0;
  for (size_t at = 0; at < valid.size();) {
    const Decoded decoded = decode_at(valid, at);
    if (!is_white_space(decoded.code_point)) {
      if (begin == valid.size()) begin = at;
      end = at + decoded.length;
    }
    at += decoded.length;
  }
  // With nothing but white space, or no text, begin is still the size and end still zero.
  if (begin >= end) return std::string();
  return std::string(valid.substr(begin, end - begin));
}

bool is_letter(char32_t c) {
  return has_category(c, U_GC_L_MASK);
}
bool is_mark(char32_t c) {
  return has_category(c, U_GC_M_MASK);
}
// Includes letter-like and other numbers, such as U+2167 and U+00BD, besides decimal digits.
bool is_number(char32_t c) {
  return has_category(c, U_GC_N_MASK);
}
bool is_punctuation(char32_t c) {
  return has_category(c, U_GC_P_MASK);
}
// "+" and "$" belong here, not to punctuation.
bool is_symbol(char32_t c) {
  return has_category(c, U_GC_S_MASK);
}

bool is_hangul(char32_t c) {
  return script_of(c) == USCRIPT_HANGUL;
}

bool is_kana(char32_t c) {
  const UScriptCode script = script_of(c);
  if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) return true;
  // Common and Inherited mark characters shared between scripts, so for those the extension list
  // decides.
  if (script != USCRIPT_COMMON && script != USCRIPT_INHERITED) return false;
  // Shared marks such as U+30FC count when only the two kana scripts use them.
  UScriptCode extensions[kMaxScriptExtensions];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t count = uscript_getScriptExtensions(static_cast<UChar32>(c), extensions,
                                                    kMaxScriptExtensions, &status);
  if (U_FAILURE(status) || count <= 0) return false;
  for (int32_t i = 0; i < count; ++i) {
    // A character without extensions lists its own script, so a space reports Common and fails
    // here.
    if (extensions[i] != USCRIPT_HIRAGANA && extensions[i] != USCRIPT_KATAKANA) return false;
  }
  return true;
}

bool is_han(char32_t c) {
  return script_of(c) == USCRIPT_HAN;
}

// The root locale keeps the result independent of the process's language settings: "I" becomes "i"
// even under Turkish.
std::string to_lower(std::string_view text) {
  std::string storage;
  const std::string_view valid = valid_view(text, &storage);
  std::string out;
  for (std::string_view piece : split_utf8_pieces(valid, kMaxIcuPiece)) {
    // toUTF8String appends, which joins the converted pieces in order.
    icu::UnicodeString::fromUTF8(icu_piece(piece))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
  }
  return out;
}

// The result may have more characters than the input: U+00DF becomes "SS".
std::string to_upper(std::string_view text) {
  std::string storage;
  const std::string_view valid = valid_view(text, &storage);
  std::string out;
  for (std::string_view piece : split_utf8_pieces(valid, kMaxIcuPiece)) {
    icu::UnicodeString::fromUTF8(icu_piece(piece))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
  }
  return out;
}

std::string to_nfc(std::string_view text) {
  std::string storage;
  const std::string_view valid = valid_view(text, &storage);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Without normalisation data the text comes back unnormalised, though still valid UTF-8. ICU
  // owns the instance, so it is not deleted.
  if (U_FAILURE(status) || nfc == nullptr) return std::string(valid);
  std::string out;
  for (std::string_view piece : split_utf8_pieces(valid, kMaxIcuPiece)) {
    // Marks where this piece's output begins, so a failed call's partial output can be dropped
    // without touching earlier pieces.
    const size_t before = out.size();
    icu::StringByteSink<std::string> sink(&out);
    nfc->normalizeUTF8(0, icu_piece(piece), sink, nullptr, status);
    if (U_FAILURE(status)) {
      // Keep the text rather than lose it.
      out.resize(before);
      out.append(piece);
      // ICU calls do nothing when handed a failed status, so without this reset the later pieces
      // would stay unnormalised.
      status = U_ZERO_ERROR;
    }
  }
  return out;
}

}  // namespace base
