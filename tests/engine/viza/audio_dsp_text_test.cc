// Text heuristics: echo of system text, overlap stitching, hallucination cleaning.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "engine/viza/audio_dsp.h"

namespace {

// "한국어 방송" typed as conjoining jamo (decomposed).
const std::string kDecomposedKorean = base::from_code_points(
    U"\u1112\u1161\u11AB\u1100\u116E\u11A8\u110B\u1165 \u1107\u1161\u11BC\u1109\u1169\u11BC");

// One row for isTextEchoOfSystem: what the microphone heard, the system lines it may repeat, and
// whether it counts as an echo. One matching line is enough.
struct EchoCase {
  const char* name;
  std::string mic;
  std::vector<std::string> system;
  bool expected;
};

TEST(TextEcho, Table) {
  const EchoCase cases[] = {
      {"only punctuation and spaces differ", "안녕하세요, 여러분!", {"안녕하세요 여러분"}, true},
      {"mic inside a system line", "여러분", {"안녕하세요 여러분 반갑습니다"}, true},
      {"five-character system line inside mic",
       "오늘 회의를 시작하겠습니다 네",
       {"회의를 시작"},
       true},
      {"four-character system line inside mic", "오늘 회의시작 하겠습니다", {"회의시작"}, false},
      {"most character pairs shared", "abcdefgh", {"abcdefxy"}, true},
      {"too few pairs shared", "abcdefgh", {"abcdexyz"}, false},
      {"pairs need six characters each", "가나다라마", {"가나다라바"}, false},
      {"unrelated", "오늘 날씨가 좋네요", {"내일은 비가 옵니다"}, false},
      {"later system line matches",
       "좋은 아침입니다",
       {"전혀 다른 말", "", "!!", "좋은 아침입니다."},
       true},
      {"mic with nothing alphanumeric", "?!...", {"?!..."}, false},
      {"no system lines", "안녕하세요", {}, false},
      {"decomposed Korean equals composed", kDecomposedKorean, {"한국어 방송입니다"}, true},
      {"Japanese echo", "今日は、いい天気ですね。", {"今日はいい天気ですね"}, true},
      {"digits count", "2024년 3월", {"2025년 4월"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioDSP::isTextEchoOfSystem(c.mic, c.system), c.expected) << c.name;
  }
}

// Fifty character pairs in the microphone text; the system text shares the first `shared` of
// them: an echo from 31 shared pairs on (62 %).
TEST(TextEcho, PairOverlapThresholdExhaustively) {
  std::u32string mic;
  // 51 different characters in a row make 50 different pairs, so no pair is counted twice.
  for (char32_t i = 0; i < 51; ++i) mic += static_cast<char32_t>(0xAC00 + i);
  for (size_t shared = 20; shared <= 40; ++shared) {
    // A prefix of shared + 1 characters holds exactly shared pairs. The tail starts at U+B000,
    // outside the microphone's characters, so it adds no match and keeps either text from
    // containing the other.
    std::u32string sys = mic.substr(0, shared + 1);
    for (char32_t i = 0; i < 20; ++i) sys += static_cast<char32_t>(0xB000 + i);
    const std::vector<std::string> system = {base::from_code_points(sys)};
    // 30 / 50 = 0.60 fails and 31 / 50 = 0.62 passes. The system text has 51 pairs at that point,
    // and 31 / 51 would be only 0.61, so the share is taken of the microphone's pairs.
    EXPECT_EQ(AudioDSP::isTextEchoOfSystem(base::from_code_points(mic), system), shared >= 31)
        << shared << " shared pairs";
  }
}

// One row for stitchOverlapText: expected is what remains of next once the part that repeats the
// end of prev is cut. Empty means that next adds nothing.
struct StitchCase {
  const char* name;
  std::string prev, next, expected;
};

TEST(StitchOverlap, Table) {
  const StitchCase cases[] = {
      {"no previous text", "", "새 문장입니다", "새 문장입니다"},
      {"empty new text", "이전 문장", " \n ", ""},
      {"new text trimmed", "이전", "  hello world \n", "hello world"},
      {"whole repeat with punctuation", "안녕하세요.", "안녕하세요", ""},
      {"whole repeat with other spacing", "안녕 하세요", "안녕하세요!", ""},
      {"Japanese whole repeat", "今日は天気がいいですね。", "今日は天気がいいですね", ""},
      {"prolonged sound mark trimmed", "コーヒー", "コーヒ", ""},
      {"two-word overlap", "오늘은 회의가 있어요", "회의가 있어요 그리고 저녁도", "그리고 저녁도"},
      {"two short words are no overlap", "가 나", "가 나 다", "가 나 다"},
      {"one two-character word", "회의 시작", "시작 합니다", "합니다"},
      {"overlap ignores punctuation", "I went home.", "home. Then I slept", "Then I slept"},
      {"Japanese overlap at a space", "今日は 天気が いいですね。", "いいですね。 明日も 晴れ",
       "明日も 晴れ"},
      {"Japanese suffix without spaces", "今日は天気がいいですね", "いいですね", ""},
      {"Japanese continuation kept", "今日は天気がいいですね", "明日も晴れるでしょう",
       "明日も晴れるでしょう"},
      {"Korean word suffix", "감사합니다", "합니다 여러분", "여러분"},
      {"suffix of one character kept", "감사합니다", "다 좋아요", "다 좋아요"},
      {"no overlap", "안녕하세요", "반갑습니다 여러분", "반갑습니다 여러분"},
      {"only punctuation", "...", "...", "..."},
      {"ten-word overlap", "x a b c d e f g h i j", "a b c d e f g h i j 끝", "끝"},
      {"eleven-word overlap is beyond the limit", "a b c d e f g h i j k",
       "a b c d e f g h i j k 끝", "a b c d e f g h i j k 끝"},
      {"decomposed Korean overlap", "지금 " + kDecomposedKorean, "방송 시작합니다", "시작합니다"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioDSP::stitchOverlapText(c.prev, c.next), c.expected) << c.name;
  }
}

// One row for cleanHallucinations: level is the loudness of the utterance, and an expected nullopt
// means that the whole text is dropped.
struct CleanCase {
  const char* name;
  std::string text;
  float level;
  std::optional<std::string> expected;
};

TEST(CleanHallucinations, Table) {
  const std::optional<std::string> none;
  const CleanCase cases[] = {
      {"empty", "", 0.05f, none},
      {"only white space", " \n\t ", 0.05f, none},
      {"trimmed", "  안녕하세요  ", 0.05f, "안녕하세요"},
      {"filler when quiet", "음", 0.01f, none},
      {"filler when loud", "음", 0.05f, "음"},
      {"filler at the threshold", "음...", 0.016f, "음..."},
      {"decomposed filler when quiet", base::from_code_points(U"\u110B\u1173\u11B7"), 0.01f, none},
      {"ending when quiet", "는데요.", 0.01f, none},
      {"ending when loud", "는데요.", 0.02f, "는데요."},
      {"ending with a space when quiet", "거 든요", 0.001f, none},
      {"NaN level keeps a filler", "흠", std::numeric_limits<float>::quiet_NaN(), "흠"},
      {"subtitle credit, spaced, full stop", "자막 제공.", 0.5f, none},
      {"thanks", "Thank you.", 0.5f, none},
      {"thanks for watching", "Thanks for watching!", 0.5f, none},
      {"broadcaster", "MBC 뉴스", 0.5f, none},
      {"subscribe", "구독과 좋아요~", 0.5f, none},
      {"thanks for viewing", "시청해 주셔서 감사합니다.", 0.5f, none},
      {"drop list is case-sensitive", "thank you", 0.5f, "thank you"},
      {"phrase said three times", "오늘 날씨 좋네요 오늘 날씨 좋네요 오늘 날씨 좋네요", 0.05f,
       "오늘 날씨 좋네요"},
      {"phrase said four times",
       "오늘 날씨 좋네요 오늘 날씨 좋네요 오늘 날씨 좋네요 오늘 날씨 좋네요", 0.05f,
       "오늘 날씨 좋네요 오늘 날씨 좋네요"},
      {"word said twice stays", "정말 정말 고마워요 친구", 0.05f, "정말 정말 고마워요 친구"},
      {"word said three times", "정말 정말 정말 고마워요", 0.05f, "정말 고마워요"},
      {"repeats differing in punctuation", "네 감사합니다. 감사합니다. 감사합니다.", 0.05f,
       "네 감사합니다."},
      {"three words are never cut", "감사합니다 감사합니다 감사합니다", 0.05f,
       "감사합니다 감사합니다 감사합니다"},
      {"repeat in the middle", "저는 학생 입니다 입니다 입니다 그리고", 0.05f,
       "저는 학생 입니다 그리고"},
      {"two-word phrase twice", "좋아 좋아요 좋아 좋아요", 0.05f, "좋아 좋아요"},
      {"eight-word phrase twice", "a b c d e f g h a b c d e f g h", 0.05f, "a b c d e f g h"},
      {"nine-word phrase twice is beyond the limit", "a b c d e f g h i a b c d e f g h i", 0.05f,
       "a b c d e f g h i a b c d e f g h i"},
      {"extra spaces collapse in a cut text", "하나  둘  셋   넷", 0.05f, "하나 둘 셋 넷"},
      {"a cut that leaves a stock phrase", "Thank you Thank you Thank you", 0.5f, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioDSP::cleanHallucinations(c.text, c.level), c.expected) << c.name;
  }
}

// Ill-formed UTF-8 from a decoder never reaches the events: it comes back as U+FFFD.
TEST(TextFunctions, IllFormedBytesBecomeReplacementCharacters) {
  const std::string broken = "좋아요 \xff\xfe 네";
  const auto cleaned = AudioDSP::cleanHallucinations(broken, 0.05f);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_TRUE(base::is_valid_utf8(*cleaned));
  EXPECT_NE(cleaned->find("\uFFFD"), std::string::npos);
  const std::string stitched = AudioDSP::stitchOverlapText("그래서 좋아요", broken);
  EXPECT_TRUE(base::is_valid_utf8(stitched));
  // The last word must still end the text, so the bad bytes before it did not swallow what
  // follows.
  EXPECT_EQ(stitched.rfind("네"), stitched.size() - std::string("네").size());
  // The byte c3 opens a two-byte sequence, but 28 is a plain "(" and cannot continue it. The valid
  // words behind it must still match.
  const std::vector<std::string> system = {"\xc3\x28 좋아요 네"};
  EXPECT_TRUE(AudioDSP::isTextEchoOfSystem("좋아요 네", system));
}

// Each filler and ending is dropped below 0.016 and kept from there on.
TEST(CleanHallucinations, QuietListsAroundTheLevel) {
  const char* quietOnly[] = {"음",   "우",     "으",   "흠",     "허",   "후",     "흐",
                             "히",   "헤",     "호",   "건데요", "건데", "거예요", "거에요",
                             "거든", "거든요", "니까", "으니까", "는데", "는데요", "지만",
                             "네요", "군요",   "구나", "구만",   "잖아", "잖아요"};
  for (const char* word : quietOnly) {
    // The two levels lie on either side of the limit, so an entry missing from the quiet lists
    // fails the first check and one dropped at any level fails the second.
    EXPECT_EQ(AudioDSP::cleanHallucinations(word, 0.0159f), std::nullopt) << word;
    EXPECT_EQ(AudioDSP::cleanHallucinations(word, 0.016f), std::string(word)) << word;
  }
}

}  // namespace
