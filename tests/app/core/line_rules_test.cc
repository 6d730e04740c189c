// Source prefixes, time labels, sentence ends and the cutting of a line into pieces.
#include "app/core/line_rules.h"
#include "app/core/text_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace studio {
namespace {

TEST(ParseSourcePrefix, OnlyTheThreeBracketForms) {
  struct Case {
    std::string line;
    std::optional<std::string_view> source;
    std::string rest;
  };
  const Case cases[] = {
      {"[시스템] 안녕하세요", kSourceSystem, "안녕하세요"},
      {"  [마이크]\t네 ", kSourceMic, "네 "},
      {"[영상]자막", kSourceMedia, "자막"},
      {"\u3000[시스템]", kSourceSystem, ""},
      {"[iPhone] 여보세요", std::nullopt, "[iPhone] 여보세요"},
      {"[ 시스템] 아니요", std::nullopt, "[ 시스템] 아니요"},
      {"  그냥 말", std::nullopt, "그냥 말"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const SourcePrefix prefix = parse_source_prefix(c.line);
    EXPECT_EQ(prefix.source, c.source);
    EXPECT_EQ(prefix.rest, c.rest);
  }
}

TEST(SplitTimeLabel, LeadingBracketGroupUnlessItIsASource) {
  struct Case {
    std::string text;
    std::optional<std::string> label;
    std::string rest;
  };
  const Case cases[] = {
      {"[14:03:27] [마이크] 네", "14:03:27", "[마이크] 네"},
      {"[00:01.0 → 00:03.5] 대사", "00:01.0 → 00:03.5", "대사"},
      {"[] 빈 라벨", "", "빈 라벨"},
      {"[마이크] 네", std::nullopt, "[마이크] 네"},
      {"[시스템] 네", std::nullopt, "[시스템] 네"},
      {"[영상] 네", "영상", "네"},
      {"[14:03:27]붙음", std::nullopt, "[14:03:27]붙음"},
      {"앞 [14:03:27] 뒤", std::nullopt, "앞 [14:03:27] 뒤"},
      {"[a] b] c", "a", "b] c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TimeLabel label = split_time_label(c.text);
    if (c.label) {
      ASSERT_TRUE(label.label.has_value());
      EXPECT_EQ(*label.label, *c.label);
    } else {
      EXPECT_FALSE(label.label.has_value());
    }
    EXPECT_EQ(label.rest, c.rest);
  }
}

TEST(IsKoreanSentenceEndWord, Table) {
  struct Case {
    std::string text;
    size_t words;
    bool ends;
  };
  const Case cases[] = {
      // Korean endings count from the third word of a phrase.
      {"시작하겠습니다", 3, true},
      {"시작하겠습니다", 2, false},
      {"갑니다", 3, false},  // only the literal compatibility-letter form is listed
      {"ㅂ니다", 3, true},
      {"좋네요", 5, true},
      {"그렇죠", 3, true},
      {"했다", 3, true},
      {"다시", 4, false},
      {"시작하겠습니다,", 3, true},  // trailing ASCII punctuation is looked through
      // Closing marks, then the mark before them.
      {"정말?", 1, true},
      {"정말?\"", 1, true},
      {"「はい！」", 1, true},
      {"…", 1, true},
      {"“좋아요”", 3, true},
      {"“그래요”", 3, false},
      {"\"')]", 1, false},
      {"", 3, false},
      // A final dot ends a sentence, unless a bare number stands before it.
      {"Done.", 1, true},
      {"world.", 2, true},
      {"...", 1, true},
      {"3.", 1, false},
      {"2024.", 3, false},
      {"3.5.", 1, true},
      {"v2.", 1, true},
      // Japanese polite endings need five characters in all.
      {"晴れです", 1, false},
      {"今日は晴れです", 1, true},
      {"明日は雨でしょう", 1, true},
      {"ありがとうございます、", 1, true},
      {"行きます〜", 1, false},
      {"そう行きます〜", 1, true},
      {"Hello", 1, false},
      {"you", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.words));
    EXPECT_EQ(is_korean_sentence_end_word(c.text, c.words), c.ends);
  }
}

TEST(IsKoreanSentenceEndWord, PoliteEndingCountsCharactersNotBytesOrCodePoints) {
  // Four syllables written as decomposed jamo are still four characters: too short.
  const std::string decomposed = "\u1100\u1161です";  // 가 in jamo + です = 3 characters
  EXPECT_FALSE(is_korean_sentence_end_word(decomposed, 1));
  EXPECT_TRUE(is_korean_sentence_end_word("\u1100\u1161\u1100\u1161\u1100\u1161です", 1));
}

TEST(SplitLineIntoPieces, Table) {
  struct Case {
    std::string body;
    std::vector<LinePiece> pieces;
  };
  auto piece = [](std::string text, bool ended) { return LinePiece{std::move(text), ended}; };
  const Case cases[] = {
      {"오늘 회의를 시작하겠습니다", {piece("오늘 회의를 시작하겠습니다", true)}},
      {"회의를 시작하겠습니다", {piece("회의를 시작하겠습니다", false)}},
      {"今日は晴れです。明日は雨", {piece("今日は晴れです。", true), piece("明日は雨", false)}},
      {"「はい。」と言った！ そう？",
       {piece("「はい。」", true), piece("と言った！", true), piece("そう？", true)}},
      {"Hello world. How are you", {piece("Hello world.", true), piece("How are you", false)}},
      {"그래서   우리는\t내일", {piece("그래서 우리는 내일", false)}},
      {"첫째 둘째 됐습니다 그리고 넷째 다섯째 했다 끝",
       {piece("첫째 둘째 됐습니다", true), piece("그리고 넷째 다섯째 했다", true),
        piece("끝", false)}},
      // The whole group can end a sentence where no single word did.
      {"It was 2024.", {piece("It was 2024.", true)}},
      {"。", {piece("。", true)}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::vector<LinePiece> pieces = split_line_into_pieces(c.body);
    ASSERT_EQ(pieces.size(), c.pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].text, c.pieces[i].text) << i;
      EXPECT_EQ(pieces[i].ended, c.pieces[i].ended) << i;
    }
  }
}

TEST(JoinsWithoutSpace, KanaAndHanOnBothSides) {
  struct Case {
    char32_t last;
    char32_t first;
    bool joins;
  };
  const Case cases[] = {
      {U'雨', U'で', true},          {U'ア', U'ー', true},         {U'\u3040', U'\u30FF', true},
      {U'\u31F0', U'\u9FFF', true},  {U'\uFF65', U'\uFF9F', true}, {U'\u303F', U'で', false},
      {U'で', U'\uA000', false},     {U'다', U'で', false},        {U'a', U'b', false},
      {U'\uFF64', U'\uFF65', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joins_without_space(c.last, c.first), c.joins)
        << static_cast<uint32_t>(c.last) << " " << static_cast<uint32_t>(c.first);
  }
}

}  // namespace
}  // namespace studio

namespace studio {
namespace {

// Every short string over bytes that matter (brackets, spaces, dots, CJK marks cut into
// pieces, ill-formed sequences): nothing reads out of bounds, and splitting keeps every character
// but white space.
TEST(SplitLineIntoPieces, LosesNoCharacterOnAnyShortInput) {
  const std::vector<std::string> units = {"[",    "] ",   " ",  ".",      "。", "\xE3\x80", "\x82",
                                          "\xFF", "\xC3", "가", "\u3000", "다", "$"};
  std::vector<std::string> inputs = {""};
  for (int length = 0; length < 4; ++length) {
    const size_t start = inputs.size();
    for (size_t i = 0; i < start; ++i) {
      if (static_cast<int>(inputs[i].size()) < length) continue;
      for (const std::string& unit : units) inputs.push_back(inputs[i] + unit);
    }
  }
  for (const std::string& input : inputs) {
    SCOPED_TRACE(::testing::PrintToString(input));
    const SourcePrefix prefix = parse_source_prefix(split_time_label(input).rest);
    // Pieces may cut a word at a CJK mark, but every non-blank character stays, in order.
    std::string expected;
    for (std::string_view word : split_white_space(prefix.rest)) expected.append(word);
    std::string kept;
    for (const LinePiece& piece : split_line_into_pieces(prefix.rest)) {
      EXPECT_FALSE(piece.text.empty());
      for (std::string_view word : split_white_space(piece.text)) kept.append(word);
      (void)is_korean_sentence_end_word(piece.text, 3);
    }
    EXPECT_EQ(kept, expected);
  }
}

}  // namespace
}  // namespace studio
