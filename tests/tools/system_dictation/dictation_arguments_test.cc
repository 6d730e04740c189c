/*
 * Feeds a table of command lines to parseDictationArguments() and compares the locale and the
 * files it returns. There is no failure case: words not used up by a locale option become files.
 */
#include "tools/system_dictation/dictation_arguments.h"

#include <gtest/gtest.h>

namespace dictation {
namespace {

struct ArgumentsCase {
  // Becomes part of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  std::string locale;
  std::vector<std::string> files;
};

class DictationArgumentsTest : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(DictationArgumentsTest, ParsesLeftToRight) {
  const ArgumentsCase& c = GetParam();
  DictationArguments parsed = parseDictationArguments(c.args);
  EXPECT_EQ(parsed.locale, c.locale);
  EXPECT_EQ(parsed.files, c.files);
}

// The option takes the next word whatever it looks like: {--locale, --locale, x} gives the locale
// "--locale" and the file x. Without a next word it is a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, DictationArgumentsTest,
    testing::Values(
        ArgumentsCase{"nothing", {}, "ko-KR", {}},
        ArgumentsCase{"files_only", {"a.wav", "b.wav"}, "ko-KR", {"a.wav", "b.wav"}},
        ArgumentsCase{"locale_first", {"--locale", "en-US", "a.wav"}, "en-US", {"a.wav"}},
        ArgumentsCase{"mixed_last_locale_wins",
                      {"a.wav", "--locale", "ja-JP", "b.wav", "--locale", "zh-CN"},
                      "zh-CN",
                      {"a.wav", "b.wav"}},
        ArgumentsCase{
            "trailing_locale_is_a_file", {"a.wav", "--locale"}, "ko-KR", {"a.wav", "--locale"}},
        ArgumentsCase{
            "locale_value_may_look_like_option", {"--locale", "--locale", "x"}, "--locale", {"x"}}),
    [](const testing::TestParamInfo<ArgumentsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace dictation
