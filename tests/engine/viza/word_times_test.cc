// Word times shared out by word length.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/viza/word_times.h"

namespace viza {
namespace {

// Expected start and end of one word, in milliseconds on the same clock as the utterance bounds;
// expectTimes pairs these with the estimator's results by position.
struct Expected {
  const char* w;
  uint64_t start, end;
};

// The size check must come first: a fatal assertion returns from this helper, so the loop never
// indexes past the end of a shorter result.
void expectTimes(const std::vector<WordTime>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].w, want[i].w);
    EXPECT_EQ(got[i].startMs, want[i].start);
    EXPECT_EQ(got[i].endMs, want[i].end);
  }
}

TEST(WordTimes, SharesByCharacters) {
  struct Case {
    const char* name;
    const char* text;
    uint64_t start, end;
    std::vector<Expected> words;
  };
  // Shares are proportional to length: in the first row 8 characters over 1000 ms give 125 ms
  // each, so "ab" ends at 250 and "c" at 375. Later rows cover the cases where the given span is
  // empty, reversed or too short to share out.
  const Case cases[] = {
      {"2, 1 and 5 characters over a second",
       "ab c defgh",
       0,
       1000,
       {{"ab", 0, 250}, {"c", 250, 375}, {"defgh", 375, 1000}}},
      {"on the ring clock",
       " 안녕 하세요 ",
       5000,
       6000,
       {{"안녕", 5000, 5400}, {"하세요", 5400, 6000}}},
      {"no length: 220 ms a word", "one two", 700, 700, {{"one", 700, 920}, {"two", 920, 1140}}},
      {"end before start", "x", 900, 100, {{"x", 900, 1120}}},
      {"short utterance stretched to 120 ms a word",
       "a b c",
       0,
       90,
       {{"a", 0, 120}, {"b", 120, 240}, {"c", 240, 360}}},
      // A one-letter word among long ones still advances 80 ms and lasts at least 60.
      {"minimum advance",
       "i aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       0,
       400,
       {{"i", 0, 80}, {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 80, 400}}},
      {"no words", " \n ", 0, 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectTimes(estimateWordTimes(c.text, c.start, c.end), c.words);
  }
}

TEST(WordTimes, EveryWordLastsAndAdvancesItsMinimum) {
  // Seven words at 120 ms need 840 ms, so the sweep crosses from stretched to plain durations.
  // Even at the last step, 994 ms over 19 characters gives a single letter about 52 ms, so the
  // minimums still matter.
  for (uint64_t duration = 0; duration <= 1000; duration += 7) {
    const std::vector<WordTime> times =
        estimateWordTimes("a bb ccc dddd e f ggggggg", 100, 100 + duration);
    for (size_t i = 0; i < times.size(); ++i) {
      EXPECT_GE(times[i].endMs, times[i].startMs + 60) << duration << " word " << i;
      if (i > 0) {
        EXPECT_GE(times[i].startMs, times[i - 1].startMs + 80) << duration;
      }
    }
  }
}

TEST(WordTimes, TopOfTheClockSaturatesInsteadOfWrapping) {
  constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
  // An empty span gives 220 ms a word, 660 ms for three, but only 100 ms remain below the maximum.
  const std::vector<WordTime> times = estimateWordTimes("a b c", top - 100, top - 100);
  ASSERT_EQ(times.size(), 3u);
  uint64_t previous = 0;
  for (const WordTime& t : times) {
    EXPECT_GE(t.startMs, previous);
    EXPECT_GE(t.endMs, t.startMs);
    // Only starts are compared between words, since words clamped at the top may share one.
    previous = t.startMs;
  }
  EXPECT_EQ(times.back().endMs, top);
}

}  // namespace
}  // namespace viza
