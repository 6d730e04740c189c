/*
 * Checks the UTF-8 and Unicode helpers against tables of expected results and, for the repair of
 * bad bytes, against ICU's converter. Text goes in as raw bytes, and rows with ill-formed input
 * expect U+FFFD, built from shared byte constants. Other tests assert laws over a range of limits:
 * a text cut at a character boundary rebuilds itself, and pieces stay valid and bounded. The tests
 * share constants and a label function but no changing state.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/unistr.h>

namespace base {
namespace {

// Labels a code point in failure messages. %04X pads but does not cut: 0x85 gives U+0085 and
// 0x110000 gives U+110000. Even eight hex digits need 11 bytes with the terminator.
std::string code_name(char32_t c) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
  return name;
}

const std::string kFffd = "\xEF\xBF\xBD";
// 한 written as three conjoining jamo (ㅎ ㅏ ㄴ).
const std::string kDecomposedHan = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";
const std::string kWomanTechnologist = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB";
// Four emoji and three joiners: 4 * 4 + 3 * 3 = 25 bytes and seven code points, but one
// user-perceived character.
const std::string kFamily =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
    "\xF0\x9F\x91\xA6";
// A flag is two regional indicators of four bytes each. Two flags in a row give four indicators
// with no separator, so pairing must start from the left.
const std::string kFlagKorea = "\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7";
const std::string kFlagJapan = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";

TEST(Utf8, SanitizeReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // One U+FFFD stands for one maximal part, not for one byte: \xE2\x82 could still begin a valid
  // sequence and gives one, while \xE0\x80\x80 breaks at its second byte and gives three. Literals
  // are split before A or b because a hex escape swallows the hex digits after it.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"한국어 äö", "한국어 äö"},
      {"\xFF", kFffd},
      {"a\x80"
       "b",
       "a" + kFffd + "b"},
      {"\xC0\x80", kFffd + kFffd},              // overlong NUL
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},  // overlong, lead alone is the maximal part
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // encoded surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xE2\x82", kFffd},                                  // truncated at the end
      {"\xE2\x82"
       "A",
       kFffd + "A"},  // truncated before ASCII
      {"\xF0\x9F\x98", kFffd},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.input), c.expected) << testing::PrintToString(c.input);
    // Repair must leave valid text alone, so a row's input is valid exactly when it equals the
    // expected output.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.input)));
  }
}

// ICU's own UTF-8 conversion substitutes by the same maximal-part rule: use it as the referee
// on every two-byte string and on longer strings built from boundary bytes.
TEST(Utf8, SanitizeAgreesWithIcuConversion) {
  const auto by_icu = [](const std::string& bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(bytes).toUTF8String(out);
    return out;
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(sanitize_utf8(bytes), by_icu(bytes)) << testing::PrintToString(bytes);
    }
  }
  // Values beside the edges where the rules change: 0x9F and 0xA0 decide what may follow 0xED or
  // 0xE0, 0x8F and 0x90 what may follow 0xF4 or 0xF0. The 25 values make 25^4 = 390625 strings.
  const std::vector<int> boundary = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                     0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                     0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int a : boundary) {
    for (int b : boundary) {
      for (int c : boundary) {
        for (int d : boundary) {
          const std::string bytes{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                  static_cast<char>(d)};
          ASSERT_EQ(sanitize_utf8(bytes), by_icu(bytes)) << testing::PrintToString(bytes);
          // Decoding must repair as the sanitiser does: raw bytes give the same code points as
          // text that was repaired first.
          ASSERT_EQ(to_code_points(bytes), to_code_points(by_icu(bytes)));
        }
      }
    }
  }
}

TEST(Utf8, CodePointsRoundTripAndOutOfRangeBecomesReplacement) {
  // Neighbours of each change in encoded length, such as 0x7FF and 0x800, and of the surrogate gap
  // between 0xD7FF and 0xE000. The noncharacter 0xFFFF is still encodable and must survive.
  const std::u32string points = {U'a',   0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                                 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  const std::string text = from_code_points(points);
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_EQ(to_code_points(text), points);
  // Surrogates and values above 0x10FFFF have no UTF-8 form; each becomes one U+FFFD instead of
  // being dropped.
  EXPECT_EQ(from_code_points(std::u32string{0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF}),
            kFffd + kFffd + kFffd + kFffd);
  EXPECT_EQ(to_code_points("a\xFF"
                           "b"),
            (std::u32string{U'a', 0xFFFD, U'b'}));
}

struct GraphemeCase {
  std::string name;
  std::string text;
  std::vector<std::string> expected;

  friend void PrintTo(const GraphemeCase& c, std::ostream* os) { *os << c.name; }
};

class Graphemes : public testing::TestWithParam<GraphemeCase> {};

TEST_P(Graphemes, SplitsIntoUserPerceivedCharacters) {
  const GraphemeCase& c = GetParam();
  EXPECT_EQ(graphemes(c.text), c.expected);
  // The count must agree with the split on bad bytes too: a\xFF\xFE has three characters.
  EXPECT_EQ(grapheme_count(c.text), c.expected.size());
}

// The final lambda turns each name into part of a test name, so names must be unique and use
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Graphemes,
    testing::Values(
        GraphemeCase{"Empty", "", {}}, GraphemeCase{"Ascii", "ab c", {"a", "b", " ", "c"}},
        GraphemeCase{"CrLfIsOne", "a\r\nb", {"a", "\r\n", "b"}},
        GraphemeCase{"DecomposedHangulIsOne", kDecomposedHan + "국", {kDecomposedHan, "국"}},
        GraphemeCase{"ComposedHangul", "한국어", {"한", "국", "어"}},
        GraphemeCase{"CombiningMarks", "e\xCC\x81\xCC\xA3x", {"e\xCC\x81\xCC\xA3", "x"}},
        GraphemeCase{"ZwjSequences", kWomanTechnologist + kFamily, {kWomanTechnologist, kFamily}},
        GraphemeCase{"FlagsPairUp", kFlagKorea + kFlagJapan, {kFlagKorea, kFlagJapan}},
        GraphemeCase{"SkinToneModifier",
                     "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!",
                     {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "!"}},
        GraphemeCase{"Japanese", "カタカナ", {"カ", "タ", "カ", "ナ"}},
        GraphemeCase{"InvalidBytesBecomeReplacements", "a\xFF\xFE", {"a", kFffd, kFffd}}),
    [](const testing::TestParamInfo<GraphemeCase>& info) { return info.param.name; });

TEST(GraphemePrefixSuffix, TakeWholeCharactersFromEitherEnd) {
  struct Case {
    std::string text;
    size_t count;
    std::string prefix;
    std::string suffix;
  };
  // Counts are in characters: two characters of "a" + kFamily are 1 + 25 = 26 bytes. Zero gives
  // nothing, a count past the end gives the whole text, and bad bytes come back as U+FFFD.
  const std::vector<Case> cases = {
      {"안녕하세요", 2, "안녕", "세요"},
      {"こんにちは世界", 5, "こんにちは", "にちは世界"},
      {"こんにちは世界", 2, "こん", "世界"},
      {"한국어", 0, "", ""},
      {"한국어", 3, "한국어", "한국어"},
      {"한국어", 10, "한국어", "한국어"},
      {"", 1, "", ""},
      {kDecomposedHan + "다", 1, kDecomposedHan, "다"},
      {"a" + kFamily + "b", 2, "a" + kFamily, kFamily + "b"},
      {kFlagKorea + kFlagJapan, 1, kFlagKorea, kFlagJapan},
      {"x\xFFy", 2, "x" + kFffd, kFffd + "y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grapheme_prefix(c.text, c.count), c.prefix) << c.text << " " << c.count;
    EXPECT_EQ(grapheme_suffix(c.text, c.count), c.suffix) << c.text << " " << c.count;
  }
}

TEST(GraphemePrefixSuffix, SplitAtEveryPointRebuildsTheText) {
  // Ten characters: 가, the decomposed 한, the accented e, the family, カ, CR LF as one, the flag, ー,
  // 漢 and the space.
  const std::string text =
      "가" + kDecomposedHan + "e\xCC\x81" + kFamily + "カ\r\n" + kFlagKorea + "ー漢 ";
  const size_t total = grapheme_count(text);
  ASSERT_EQ(total, 10u);
  for (size_t n = 0; n <= total + 1; ++n) {
    const std::string prefix = grapheme_prefix(text, n);
    // The loop runs one step past the end. With n = 11 and total = 10 the unsigned subtraction
    // would wrap to a huge count, and the suffix would repeat the whole text.
    const size_t rest = n >= total ? 0 : total - n;
    EXPECT_EQ(prefix + grapheme_suffix(text, rest), text) << n;
    EXPECT_EQ(grapheme_count(prefix), std::min(n, total)) << n;
    EXPECT_EQ(grapheme_count(grapheme_suffix(text, n)), std::min(n, total)) << n;
  }
}

TEST(WhiteSpace, FollowsTheUnicodeProperty) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                        0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Near misses: 0x200B directly follows the space 0x200A and is invisible, yet lacks the
  // White_Space property. 0x110000 lies beyond Unicode and must simply give false.
  const std::vector<char32_t> not_spaces = {U'a',   0x00,   0x1F,   0x200B,  0x200D,
                                            0xFEFF, 0x180E, 0x3164, 0x110000};
  for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << code_name(c);
  for (char32_t c : not_spaces) EXPECT_FALSE(is_white_space(c)) << code_name(c);
}

TEST(WhiteSpace, TrimRemovesMixedWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Different kinds of white space are stripped in one run, while spaces between words stay. The
  // \xFF row shows that the result is repaired as well as trimmed.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n", ""},
      {"\xE3\x80\x80\xC2\xA0 안녕 하세요\xE2\x80\xA8\r\n", "안녕 하세요"},
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},  // U+200B is kept
      {"a \xE3\x80\x80 b", "a \xE3\x80\x80 b"},
      {" \xFF ", kFffd},
      {"x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(Categories, GeneralCategoryGroups) {
  struct Case {
    char32_t c;
    bool letter, mark, number, punctuation, symbol;
  };
  // A code point has one general category, so a row sets at most one flag. U+3000 is a separator
  // and sets none. Groups span subcategories: 0x2460 is a number without being a decimal digit.
  const std::vector<Case> cases = {
      {U'a', true, false, false, false, false},    {0xD55C, true, false, false, false, false},
      {0x30AB, true, false, false, false, false},  {0x0301, false, true, false, false, false},
      {0x0903, false, true, false, false, false},  {U'7', false, false, true, false, false},
      {0x0663, false, false, true, false, false},  {0x2460, false, false, true, false, false},
      {U'.', false, false, false, true, false},    {0x300C, false, false, false, true, false},
      {0x3002, false, false, false, true, false},  {U'$', false, false, false, false, true},
      {U'+', false, false, false, false, true},    {0x1F600, false, false, false, false, true},
      {0x3000, false, false, false, false, false}, {0x110000, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_letter(c.c), c.letter) << code_name(c.c);
    EXPECT_EQ(is_mark(c.c), c.mark) << code_name(c.c);
    EXPECT_EQ(is_number(c.c), c.number) << code_name(c.c);
    EXPECT_EQ(is_punctuation(c.c), c.punctuation) << code_name(c.c);
    EXPECT_EQ(is_symbol(c.c), c.symbol) << code_name(c.c);
  }
}

TEST(Scripts, HangulKanaAndHan) {
  struct Case {
    char32_t c;
    bool hangul, kana, han;
  };
  // 0xAC00 and 0xD7A3 are the first and last precomposed syllables, so a range that is off by one
  // fails. The Script property alone cannot settle kana: 0x30FC and 0x30FB are both Common, but
  // only the first counts.
  const std::vector<Case> cases = {
      {0xD55C, true, false, false},  // 한
      {0xAC00, true, false, false},  {0xD7A3, true, false, false},
      {0x1100, true, false, false},   // leading jamo
      {0x11AB, true, false, false},   // trailing jamo
      {0x3131, true, false, false},   // compatibility jamo
      {0xFFA1, true, false, false},   // halfwidth jamo
      {0x3042, false, true, false},   // あ
      {0x30AB, false, true, false},   // カ
      {0xFF71, false, true, false},   // halfwidth ｱ
      {0x30FC, false, true, false},   // prolonged sound mark (Common script)
      {0xFF70, false, true, false},   // its halfwidth form
      {0x3099, false, true, false},   // combining voiced sound mark (Inherited)
      {0x6F22, false, false, true},   // 漢
      {0x3005, false, false, true},   // 々
      {0x3001, false, false, false},  // 、 shared by many scripts
      {0x3002, false, false, false},  // 。
      {0x30FB, false, false, false},  // ・
      {U'a', false, false, false},   {U'-', false, false, false},
      {0x0301, false, false, false}, {0x110000, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_hangul(c.c), c.hangul) << code_name(c.c);
    EXPECT_EQ(is_kana(c.c), c.kana) << code_name(c.c);
    EXPECT_EQ(is_han(c.c), c.han) << code_name(c.c);
  }
}

TEST(CaseMapping, FullMappingIndependentOfLocale) {
  struct Case {
    std::string input;
    std::string lower;
    std::string upper;
  };
  // Full mapping can change the length: ß becomes SS, and İ lowers to i plus U+0307. The titlecase
  // letter ǅ differs from both its lower and its upper form.
  const std::vector<Case> cases = {
      {"ÄÖü", "äöü", "ÄÖÜ"},
      {"ΟΔΟΣ ΣΑ", "οδος σα", "ΟΔΟΣ ΣΑ"},  // final sigma only at the end of a word
      {"straße", "straße", "STRASSE"},
      {"İi", "i\xCC\x87i", "İI"},  // root locale, not Turkish
      {"ǅ", "ǆ", "Ǆ"},
      {"한국어 カナ", "한국어 カナ", "한국어 カナ"},
      {"A\xFF", "a" + kFffd, "A" + kFffd},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
    EXPECT_EQ(to_upper(c.input), c.upper) << c.input;
  }
}

TEST(Nfc, ComposesCanonically) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The angstrom sign changes although no mark follows it, because NFC also replaces such single
  // characters by their canonical equivalent.
  const std::vector<Case> cases = {
      {kDecomposedHan, "한"},
      {"\xE1\x84\x80\xE1\x85\xA1", "가"},  // ᄀ + ᅡ
      {"e\xCC\x81", "é"},
      {"\xE2\x84\xAB", "Å"},               // angstrom sign
      {"a\xCC\xA3\xCC\x87", "ạ\xCC\x87"},  // marks reordered then composed
      {"한국어 abc", "한국어 abc"},
      {"\xE2\x80\xA8\xFF", "\xE2\x80\xA8" + kFffd},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string composed = to_nfc(c.input);
    EXPECT_EQ(composed, c.expected) << testing::PrintToString(c.input);
    // NFC must be stable on its own output. Composing also keeps the character count:
    // kDecomposedHan goes from three code points to one, but is one character both times.
    EXPECT_EQ(to_nfc(composed), composed);
    EXPECT_EQ(grapheme_count(composed), grapheme_count(c.input));
  }
}

TEST(SplitPieces, CoversTheTextWithValidBoundedPieces) {
  const std::string text = "ab\r\ncd 한국어" + kFamily + "xy\r\n\r\nz" + kDecomposedHan +
                           "e\xCC\x81"
                           "ok";
  // A UTF-8 sequence has up to four bytes and must stay whole, so limits below 4 may be exceeded:
  // max_bytes = 1 allows 4, max_bytes = 10 allows 10. Even a limit of 0 must yield non-empty
  // pieces.
  constexpr size_t kLongestSequence = 4;
  for (size_t max_bytes = 0; max_bytes <= text.size() + 1; ++max_bytes) {
    const std::vector<std::string_view> pieces = split_utf8_pieces(text, max_bytes);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string_view piece = pieces[i];
      ASSERT_FALSE(piece.empty()) << max_bytes;
      EXPECT_TRUE(is_valid_utf8(piece)) << max_bytes << " piece " << i;
      EXPECT_LE(piece.size(), std::max(max_bytes, kLongestSequence)) << max_bytes;
      // CR LF takes two bytes, so the pair must stay together only from that limit on. Other
      // characters may be divided between code points, as the 25-byte kFamily is under small
      // limits.
      if (max_bytes >= 2 && i + 1 < pieces.size()) {
        EXPECT_FALSE(piece.back() == '\r' && pieces[i + 1].front() == '\n') << max_bytes;
      }
      joined += piece;
    }
    // Nothing may be lost, repeated or reordered. Equality is possible because the text is valid
    // and needs no repair.
    EXPECT_EQ(joined, text) << max_bytes;
  }
  EXPECT_TRUE(split_utf8_pieces("", 8).empty());
}

}  // namespace
}  // namespace base
