/*
 * Checks the mapping between bytes and the printable code points that a vocabulary JSON uses to
 * spell them, first in both directions for the 256 bytes, then through the parser that turns token
 * text back into bytes keyed by id. The parser tests separate two outcomes: valid JSON of the
 * wrong shape succeeds with an empty table, while broken syntax or an unreadable path comes back
 * as an error.
 */
#include "engine/model/vocab_byte_table.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace engine {
namespace {

TEST(ByteAlphabet, EveryByteRoundTripsAndShiftedBytesCountUpFrom256) {
  std::set<char32_t> seen;
  // Bytes that do not stand for themselves take the next code point in byte order: byte 0 gives
  // 256, byte 10 gives 266 (U+010A), byte 32 gives 288 (U+0120).
  char32_t expectedShifted = 256;
  for (int byte = 0; byte < 256; ++byte) {
    const char32_t cp = alphabetCodePointForByte(static_cast<uint8_t>(byte));
    const bool itself = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
    if (itself) {
      EXPECT_EQ(cp, static_cast<char32_t>(byte)) << byte;
    } else {
      EXPECT_EQ(cp, expectedShifted++) << byte;
    }
    EXPECT_TRUE(seen.insert(cp).second) << byte;
    auto back = byteForAlphabetCodePoint(cp);
    ASSERT_TRUE(back) << byte;
    EXPECT_EQ(*back, byte);
  }
  // The shifted bytes are 0-32 (33), 127-160 (34) and 173 (1), 68 in total, so 323 is the last
  // code point used and 324 below is the first one outside.
  EXPECT_EQ(expectedShifted, 256u + 68u);
  // Code points outside the alphabet stand for no byte.
  for (char32_t cp : {char32_t{0}, char32_t{32}, char32_t{127}, char32_t{173}, char32_t{324},
                      char32_t{0xAC00}, char32_t{0x10FFFF}}) {
    EXPECT_FALSE(byteForAlphabetCodePoint(cp)) << static_cast<uint32_t>(cp);
  }
}

std::string utf8(std::u32string_view cps) {
  return base::from_code_points(cps);
}

TEST(VocabByteTable, TokensBecomeTheirBytes) {
  // "Ġ" (U+0120) writes a space, "Ċ" (U+010A) a line feed; Korean is written byte by byte.
  const std::string hangul = "안";  // bytes EC 95 88
  std::u32string hangulTok;
  for (unsigned char b : hangul) hangulTok.push_back(alphabetCodePointForByte(b));
  const std::string json = "{\"" + utf8(U"\u0120hello") + "\":100, \"" + utf8(U"\u010A") +
                           "\":198, \"" + utf8(hangulTok) + "\":5000, \"a" + utf8(U"\uAC00") +
                           "b\":7}";
  auto table = parseVocabByteTable(json);
  ASSERT_TRUE(table) << table.error().describe();
  EXPECT_EQ(table->at(100), " hello");
  EXPECT_EQ(table->at(198), "\n");
  EXPECT_EQ(table->at(5000), hangul);
  EXPECT_EQ(table->at(7), "ab") << "a code point outside the alphabet is dropped";
}

TEST(VocabByteTable, OtherShapesGiveAnEmptyTable) {
  // One unsuitable value empties the whole table: in the fourth case the valid entry "a" is not
  // kept beside the string "2".
  for (const char* json : {"[1,2]", "42", "\"x\"", "{\"a\":1,\"b\":\"2\"}", "{\"a\":1.5}",
                           "{\"a\":null}", "{\"a\":[1]}"}) {
    SCOPED_TRACE(json);
    auto table = parseVocabByteTable(json);
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->empty());
  }
}

TEST(VocabByteTable, SyntaxAndReadErrorsPassThrough) {
  auto bad = parseVocabByteTable("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().domain, "json");
  auto missing = loadVocabByteTable("/nonexistent-folder/vocab.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().domain, "os");
}

}  // namespace
}  // namespace engine
