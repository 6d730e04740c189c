/*
 * Checks the JSON writers, compact and indented, for both the key-sorting and the
 * insertion-ordered nlohmann types. Three promises are tested: ill-formed UTF-8 is replaced rather
 * than written, a value holding a NaN or an infinity is refused with the output left empty, and
 * the text written can be read back by the strict parser. Most tests are tables of a value and its
 * exact text, or loops that write, reread and compare.
 */
#include "base/json_write.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strict_json.h"

namespace base {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(WriteJson, CompactTextForEachKindOfValue) {
  struct Case {
    std::string name;
    Ordered value;
    std::string expected;
  };
  Ordered ordered = Ordered::object();
  ordered["z"] = 1;
  ordered["a"] = 2;
  ordered["m"] = Ordered::array({3, "x"});
  // Strings with an explicit length may hold NUL bytes that a plain literal would cut off. The
  // literals around \xFF are split because a hex escape would otherwise take the following b as
  // one more digit. The bytes EF BF BD are U+FFFD, and the cut-off sequence E2 82 yields just one
  // of them.
  const std::vector<Case> cases = {
      {"null", Ordered(nullptr), "null"},
      {"KeysInInsertionOrder", ordered, R"({"z":1,"a":2,"m":[3,"x"]})"},
      {"NonAsciiRaw", Ordered("한국어 äö 😀"), "\"한국어 äö 😀\""},
      {"ControlsEscaped", Ordered(std::string("a\nb\x01\"\\", 6)), R"("a\nb\u0001\"\\")"},
      {"NulEscaped", Ordered(std::string("a\0b", 3)), R"("a\u0000b")"},
      {"InvalidByteReplaced",
       Ordered("a\xFF"
               "b"),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"TruncatedSequenceReplaced", Ordered("\xE2\x82"), "\"\xEF\xBF\xBD\""},
      {"InvalidKeyReplaced", Ordered({{"k\xC0", 1}}), "{\"k\xEF\xBF\xBD\":1}"},
      {"IntegerVersusFloat", Ordered::array({1, 1.0, -0.0, 0.1, 1e300}), "[1,1.0,-0.0,0.1,1e+300]"},
      {"LargestUnsigned", Ordered(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"EmptyContainers", Ordered::array({Ordered::object(), Ordered::array()}), "[{},[]]"},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that the result replaces the old text and is not appended to it.
    std::string out = "previous";
    ASSERT_TRUE(write_json(c.value, &out)) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
    // Whatever was written, the strict reader takes back (valid UTF-8, finite, one value).
    Result<StrictJson> reread = parse_strict_json(out);
    ASSERT_TRUE(reread.has_value()) << c.name << ": " << reread.error().describe();
  }
}

TEST(WriteJson, PlainJsonSortsKeysAndMatchesOrderedOutput) {
  // nlohmann::json sorts its object keys, so "a" comes out before "z" although "z" is listed
  // first.
  const Json sorted = {{"z", 1}, {"a", Json::array({true, false})}};
  std::string out;
  ASSERT_TRUE(write_json(sorted, &out));
  EXPECT_EQ(out, R"({"a":[true,false],"z":1})");
}

TEST(WriteJson, ValidValuesRoundTripThroughTheStrictReader) {
  const std::vector<std::string> texts = {
      R"({"type":"final","words":[{"w":"안녕","start":0.25,"end":1}],"n":-3})",
      R"([1.5e-7,18446744073709551615,-9223372036854775808,"\u0000",null,true])",
      R"({"z":{"y":{"x":[[],[{}]]}}})",
  };
  for (const std::string& text : texts) {
    Result<StrictJson> first = parse_strict_json(text);
    ASSERT_TRUE(first.has_value()) << text;
    std::string written;
    ASSERT_TRUE(write_json(first->value, &written));
    Result<StrictJson> second = parse_strict_json(written);
    ASSERT_TRUE(second.has_value()) << written;
    // nlohmann compares numbers across types, so 1 equals 1.0 and this check alone would miss an
    // integer that had turned into a float.
    EXPECT_EQ(second->value, first->value) << written;
    // Types survive too: an integer stays an integer, a float a float.
    EXPECT_EQ(second->value.dump(), first->value.dump());
  }
}

TEST(WriteJson, RefusesNonFiniteFloatsAnywhere) {
  struct Case {
    std::string name;
    Ordered value;
  };
  const std::vector<Case> cases = {
      {"NaN", Ordered(kNaN)},
      {"Infinity", Ordered(kInfinity)},
      {"NegativeInfinity", Ordered(-kInfinity)},
      {"InArray", Ordered::array({1, 2.5, kNaN})},
      {"DeepInObject", Ordered({{"a", {{"b", Ordered::array({0, {{"c", -kInfinity}}})}}}})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(json_is_finite(c.value)) << c.name;
    std::string out = "previous";
    EXPECT_FALSE(write_json(c.value, &out)) << c.name;
    // A refusal clears the output, so neither the old text nor a half-written value can pass for a
    // result.
    EXPECT_TRUE(out.empty()) << c.name << ": " << out;
    out = "previous";
    EXPECT_FALSE(write_json_pretty(c.value, 2, &out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    // The unordered flavour refuses the same way.
    const Json plain(c.value);
    std::string plain_out = "previous";
    EXPECT_FALSE(json_is_finite(plain)) << c.name;
    EXPECT_FALSE(write_json(plain, &plain_out)) << c.name;
    EXPECT_TRUE(plain_out.empty()) << c.name;
  }
  // Finite extremes must pass: nextafter(0.0, 1.0) is the smallest positive double. In the line
  // after, "NaN" is a string and so no number at all.
  EXPECT_TRUE(json_is_finite(Ordered::array({0.0, -0.0, 1e308, std::nextafter(0.0, 1.0)})));
  EXPECT_TRUE(json_is_finite(Json({{"a", "NaN"}})));
}

TEST(WriteJson, FinitenessCheckCopesWithDeepNesting) {
  // Deep enough that a check calling itself once per level would risk running out of stack.
  constexpr int kDepth = 100000;
  Ordered deep = Ordered::array();
  Ordered* innermost = &deep;
  for (int level = 0; level < kDepth; ++level) {
    innermost->push_back(Ordered::array());
    // The pointer stays valid because later elements go into the array it points to, never into an
    // outer one that would have to move it.
    innermost = &innermost->back();
  }
  EXPECT_TRUE(json_is_finite(deep));
  // Placed at the very bottom, so the check finds it only by walking through all the levels.
  innermost->push_back(kNaN);
  EXPECT_FALSE(json_is_finite(deep));
}

TEST(WriteJsonPretty, IndentsAndKeepsOrder) {
  Ordered value = Ordered::object();
  value["b"] = Ordered::array({1, "é"});
  value["a"] = Ordered::object();
  value["s"] = "\xFF";
  struct Case {
    int indent;
    std::string expected;
  };
  // An indent of 0 still breaks lines but adds no spaces, and the empty object stays on one line
  // as {} at each indent.
  const std::vector<Case> cases = {
      {2, "{\n  \"b\": [\n    1,\n    \"é\"\n  ],\n  \"a\": {},\n  \"s\": \"\xEF\xBF\xBD\"\n}"},
      {4,
       "{\n    \"b\": [\n        1,\n        \"é\"\n    ],\n    \"a\": {},\n"
       "    \"s\": \"\xEF\xBF\xBD\"\n}"},
      {0, "{\n\"b\": [\n1,\n\"é\"\n],\n\"a\": {},\n\"s\": \"\xEF\xBF\xBD\"\n}"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(write_json_pretty(value, c.indent, &out));
    EXPECT_EQ(out, c.expected) << "indent " << c.indent;
    std::string plain_out;
    ASSERT_TRUE(write_json_pretty(Json(value), c.indent, &plain_out));
    // The sorted flavour puts "a" first; both read back as the same value.
    Result<StrictJson> a = parse_strict_json(out);
    Result<StrictJson> b = parse_strict_json(plain_out);
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Ordered objects compare member by member in sequence, so b, a, s would differ from a, b, s.
    // Converting both to the sorted type removes that difference.
    EXPECT_EQ(Json(a->value), Json(b->value));
  }
}

}  // namespace
}  // namespace base
