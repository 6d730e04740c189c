/*
 * Tests the strict JSON parser against tables of accepted and rejected text, then number types,
 * the nesting limit, repeated keys and UTF-8. A successful parse gives the value with its keys in
 * order, plus a list of JSON Pointers to keys that occurred more than once in an object; a failure
 * gives an error that names a byte offset. Results are compared through nlohmann's own dump(), so
 * a mistake in this library's writer cannot hide one in the parser. The last test sets the parser
 * against the separate UTF-8 decoder.
 */
#include "base/strict_json.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace base {
namespace {

using Json = nlohmann::ordered_json;

// The compact form of a parsed value, written without the code under test's writer.
std::string compact(const Json& value) {
  return value.dump();
}

struct AcceptCase {
  // Becomes part of the test's name, so it must be unique in its table and may hold only letters,
  // digits and underscores.
  std::string name;
  std::string text;
  std::string expected_compact;
  // Pointers in the order in which the repeats are met in the text, each listed once however often
  // the key returns. Within a key, ~ is written ~0 and / is written ~1, so d~/e ends a pointer as
  // d~0~1e.
  std::vector<std::string> expected_repeats;

  // GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
  // bytes of the case.
  friend void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }
};

class StrictJsonAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(StrictJsonAccepts, BuildsValueAndListsRepeatedKeys) {
  const AcceptCase& c = GetParam();
  Result<StrictJson> parsed = parse_strict_json(c.text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().describe();
  EXPECT_EQ(compact(parsed->value), c.expected_compact);
  EXPECT_EQ(parsed->repeated_keys, c.expected_repeats);
}

// A repeated key keeps its first place and takes its last value. Repeats inside a value that is
// later replaced stay listed: {"a":{"b":1,"b":2},"a":3} gives {"a":3} but reports /a/b as well as
// /a. The same key in two sibling objects is no repeat.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictJsonAccepts,
    testing::Values(
        AcceptCase{"EmptyObject", "{}", "{}", {}}, AcceptCase{"TrailingNewline", "{}\n", "{}", {}},
        AcceptCase{"SurroundingWhiteSpace", " \t\r\n[1] \t\r\n", "[1]", {}},
        AcceptCase{"Scalar", "\"text\"", "\"text\"", {}},
        AcceptCase{"KeyOrderKept", R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})", {}},
        AcceptCase{"RootRepeatKeepsFirstPlaceLastValue",
                   R"({"type":"a","x":0,"type":"b"})",
                   R"({"type":"b","x":0})",
                   {"/type"}},
        AcceptCase{"RepeatListedOnce", R"({"a":1,"a":2,"a":3})", R"({"a":3})", {"/a"}},
        AcceptCase{"NestedInArray",
                   R"({"words":[{"w":"x"},{"w":"y","w":"z"}]})",
                   R"({"words":[{"w":"x"},{"w":"z"}]})",
                   {"/words/1/w"}},
        AcceptCase{"SlashAndTildeEscaped",
                   R"({"a/b":{"~c":[{"d~/e":1,"d~/e":2}]},"a/b":0})",
                   R"({"a/b":0})",
                   {"/a~1b/~0c/0/d~0~1e", "/a~1b"}},
        AcceptCase{"EmptyKey", R"({"":1,"":2})", R"({"":2})", {"/"}},
        AcceptCase{"RepeatReplacesContainerByScalar",
                   R"({"a":{"b":1,"b":2},"a":3})",
                   R"({"a":3})",
                   {"/a/b", "/a"}},
        AcceptCase{"RepeatReplacesScalarByContainer",
                   R"({"a":1,"a":{"c":[1,{"d":0,"d":1}]}})",
                   R"({"a":{"c":[1,{"d":1}]}})",
                   {"/a", "/a/c/1/d"}},
        AcceptCase{"SameKeyInSiblingObjectsIsNoRepeat",
                   R"([{"a":1},{"a":2}])",
                   R"([{"a":1},{"a":2}])",
                   {}},
        AcceptCase{"EscapedNulInsideString", R"(["a\u0000b"])", "[\"a\\u0000b\"]", {}},
        AcceptCase{"SurrogatePairEscape", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", {}},
        AcceptCase{"RawUtf8", "\"\xED\x95\x9C\xEA\xB5\xAD\"", "\"\xED\x95\x9C\xEA\xB5\xAD\"", {}}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

struct RejectCase {
  std::string name;
  // Cases with a NUL byte pass an explicit length; without it the string would end at the NUL and
  // {} alone would be parsed and accepted.
  std::string text;
  size_t offset;  // byte the message must name

  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class StrictJsonRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(StrictJsonRejects, FailsNamingTheByteOffset) {
  const RejectCase& c = GetParam();
  Result<StrictJson> parsed = parse_strict_json(c.text);
  // The streamed part is evaluated only if the assertion fails, which is just when a value exists
  // to print.
  ASSERT_FALSE(parsed.has_value()) << compact(parsed->value);
  EXPECT_EQ(parsed.error().domain, "json");
  EXPECT_EQ(parsed.error().code, -1);
  // The colon closes the number, so an expected offset of 1 cannot match a message that says 12.
  const std::string expected = "at byte " + std::to_string(c.offset) + ":";
  EXPECT_NE(parsed.error().message.find(expected), std::string::npos)
      << parsed.error().message << " (wanted " << expected << ")";
  // Messages are shown and logged: never ill-formed text, whatever the input was.
  EXPECT_TRUE(is_valid_utf8(parsed.error().message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictJsonRejects,
    testing::Values(RejectCase{"Empty", "", 0}, RejectCase{"OnlyWhiteSpace", "  \n", 3},
                    RejectCase{"ByteOrderMark", "\xEF\xBB\xBF{}", 0},
                    RejectCase{"ByteOrderMarkAlone", "\xEF\xBB\xBF", 0},
                    RejectCase{"SecondValue", "{} {}", 3}, RejectCase{"TrailingLetter", "{}x", 2},
                    RejectCase{"TrailingNul", std::string("{}\0", 3), 2},
                    RejectCase{"NulHidesGarbage", std::string("{}\0garbage", 10), 2},
                    RejectCase{"RawNulInString", std::string("\"a\0\"", 4), 2},
                    RejectCase{"Overflow", "1e400", 0}, RejectCase{"NegativeOverflow", "-1e400", 0},
                    RejectCase{"OverflowInArray", "[0,1e999]", 3},
                    RejectCase{"OverflowAsValue", R"({"v":  1E999 })", 7},
                    RejectCase{"NaNWord", "NaN", 0}, RejectCase{"InfinityWord", "[Infinity]", 1},
                    RejectCase{"LoneHighSurrogate", R"("\ud800")", 7},
                    RejectCase{"HighSurrogateThenLetter", R"("\ud800\u0041")", 12},
                    RejectCase{"LoneLowSurrogate", R"("\udc00")", 6},
                    RejectCase{"InvalidByteInString", "\"a\xFF\"", 2},
                    RejectCase{"EncodedSurrogateInString", "\"\xED\xA0\x80\"", 2},
                    RejectCase{"OverlongInString", "\"\xC0\xAF\"", 1},
                    RejectCase{"TruncatedSequence", "\"\xE2\x82\"", 3},
                    RejectCase{"InvalidByteOutsideString", "[\xFF]", 1},
                    RejectCase{"Unterminated", "[1", 2}, RejectCase{"Comment", "[1 /* c */]", 3},
                    RejectCase{"TrailingComma", "[1,]", 3}, RejectCase{"SingleQuotes", "['a']", 1},
                    RejectCase{"ControlCharInString", "\"a\tb\"", 2}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

TEST(StrictJsonNumbers, KeepsIntegersApartFromFloats) {
  struct Case {
    std::string text;
    Json::value_t type;
    std::string expected_compact;
  };
  // A whole number is unsigned without a minus sign and signed with one, even for -0. A fraction
  // or an exponent makes a float, so 1e2 prints as 100.0. A number too small for a double becomes
  // zero and is accepted, whereas one too large is an error.
  const std::vector<Case> cases = {
      {"1", Json::value_t::number_unsigned, "1"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1e2", Json::value_t::number_float, "100.0"},
      {"-0", Json::value_t::number_integer, "0"},
      {"-0.0", Json::value_t::number_float, "-0.0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      // One past the largest unsigned no longer fits an integer: it stays a (finite) float.
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"1.7976931348623157e308", Json::value_t::number_float, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    Result<StrictJson> parsed = parse_strict_json(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().describe();
    EXPECT_EQ(parsed->value.type(), c.type) << c.text;
    EXPECT_EQ(compact(parsed->value), c.expected_compact) << c.text;
  }
}

TEST(StrictJsonDepth, AcceptsExactlyMaxDepthLevels) {
  for (int max_depth : {0, 1, 2, 3, 17, 512}) {
    // Goes one level past the limit: with a limit of 2, depths 0 to 3 are tried and only 3 must
    // fail. Depth 0 is the bare number, which even a limit of 0 allows.
    for (int depth = 0; depth <= max_depth + 1; ++depth) {
      // Alternate arrays and objects so both count.
      std::string open;
      std::string close;
      for (int level = 0; level < depth; ++level) {
        if (level % 2 == 0) {
          open += "[";
          close = "]" + close;
        } else {
          open += R"({"k":)";
          // Closers are put in front so that the innermost comes first: three levels give
          // [{"k":[1]}].
          close = "}" + close;
        }
      }
      const std::string text = open + "1" + close;
      Result<StrictJson> parsed = parse_strict_json(text, max_depth);
      if (depth <= max_depth) {
        EXPECT_TRUE(parsed.has_value()) << "depth " << depth << " max " << max_depth;
      } else {
        ASSERT_FALSE(parsed.has_value()) << "depth " << depth << " max " << max_depth;
        EXPECT_NE(parsed.error().message.find("nesting"), std::string::npos);
      }
    }
  }
}

TEST(StrictJsonDepth, MillionOpenBracketsFailWithoutExhaustingTheStack) {
  constexpr size_t kBombDepth = 1'000'000;
  for (char bracket : {'[', '{'}) {
    std::string bomb;
    if (bracket == '[') {
      bomb.assign(kBombDepth, '[');
    } else {
      // Each object level needs a key and takes five bytes. 1'000'000 / 8 makes 125'000 levels,
      // still far above the limit.
      for (size_t i = 0; i < kBombDepth / 8; ++i) bomb += R"({"a":)";
    }
    Result<StrictJson> parsed = parse_strict_json(bomb);
    ASSERT_FALSE(parsed.has_value());
    // The text is never closed either, so a message about nesting shows that parsing stopped at
    // the limit and not at the end of the input.
    EXPECT_NE(parsed.error().message.find("nesting deeper than 512"), std::string::npos)
        << parsed.error().message;
  }
  // The default depth limit still parses deep, well-formed text.
  const std::string deep = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(parse_strict_json(deep).has_value());
}

TEST(StrictJsonRepeats, AnswersForTheObjectAndKeyGiven) {
  Result<StrictJson> parsed =
      parse_strict_json(R"({"type":1,"type":2,"w":[{"a/b":1,"a/b":2}],"x":{"y":1}})");
  ASSERT_TRUE(parsed.has_value());
  struct Case {
    std::string object_pointer;
    std::string key;
    bool expected;
  };
  // The empty pointer means the root, and array positions are steps like keys. The key is given
  // unescaped: a/b in /w/0 matches the listed /w/0/a~1b. An empty key under /type would be /type/,
  // which differs from the listed /type, and a path that does not exist, such as /w/1, answers
  // false.
  const std::vector<Case> cases = {
      {"", "type", true},     {"", "w", false},   {"/w/0", "a/b", true}, {"/w/0", "a", false},
      {"/w/1", "a/b", false}, {"/x", "y", false}, {"/type", "", false},  {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed->repeats(c.object_pointer, c.key), c.expected)
        << "'" << c.object_pointer << "' '" << c.key << "'";
  }
}

TEST(StrictJsonRepeats, ManyKeysKeepTheirPlacesAndLastValues) {
  constexpr int kKeys = 5000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeat every seventh key with a new value, in reverse order.
  std::vector<std::string> expected_repeats;
  // Going backwards makes the expected list run from /k4998 down to /k0, so it follows the order
  // of the repeats and not that of the keys' first places.
  for (int i = kKeys - 1; i >= 0; --i) {
    if (i % 7 != 0) continue;
    text += "\"k" + std::to_string(i) + "\":-" + std::to_string(i) + ",";
    expected_repeats.push_back("/k" + std::to_string(i));
  }
  // Each member was added with a comma after it, so the last comma is the one to turn into the
  // closing brace.
  text.back() = '}';
  Result<StrictJson> parsed = parse_strict_json(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().describe();
  ASSERT_EQ(parsed->value.size(), static_cast<size_t>(kKeys));
  int index = 0;
  for (const auto& [key, value] : parsed->value.items()) {
    EXPECT_EQ(key, "k" + std::to_string(index));
    // k14 still stands at index 14 but holds -14. For k0 the repeat is written -0, which reads as
    // the integer 0 and so matches too.
    EXPECT_EQ(value.get<int>(), index % 7 == 0 ? -index : index) << key;
    ++index;
  }
  EXPECT_EQ(parsed->repeated_keys, expected_repeats);
}

// Two independent judges of UTF-8 (the JSON parser and our decoder) must agree on every
// one- and two-byte string and on three- and four-byte strings around each boundary.
TEST(StrictJsonUtf8, AgreesWithTheDecoderOnEveryShortSequence) {
  // Leaves out bytes that JSON treats specially within a string: raw control characters are
  // refused, a quote ends the string and a backslash starts an escape. They are valid UTF-8, so
  // the two judges would differ for reasons unrelated to encoding.
  const auto is_plain = [](unsigned char b) { return b >= 0x20 && b != '"' && b != '\\'; };
  const auto check = [](const std::string& bytes) {
    const bool accepted = parse_strict_json("\"" + bytes + "\"").has_value();
    EXPECT_EQ(accepted, is_valid_utf8(bytes)) << testing::PrintToString(bytes);
  };
  for (int a = 0; a < 256; ++a) {
    if (!is_plain(static_cast<unsigned char>(a))) continue;
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      if (!is_plain(static_cast<unsigned char>(b))) continue;
      check(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
  }
  const std::vector<int> leads = {0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF,
                                  0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  // Holds both sides of each limit for a following byte: 80 to BF in general, but from A0 after
  // E0, up to 9F after ED, from 90 after F0 and up to 8F after F4. None of these bytes is special
  // to JSON, so no filter is needed.
  const std::vector<int> tails = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int lead : leads) {
    for (int second : tails) {
      for (int third : tails) {
        const std::string three{static_cast<char>(lead), static_cast<char>(second),
                                static_cast<char>(third)};
        // Not every string here is one character: DF 80 41 is a two-byte character followed by the
        // letter A, which both sides must accept.
        check(three);
        for (int fourth : tails) check(three + static_cast<char>(fourth));
      }
    }
  }
}

}  // namespace
}  // namespace base
