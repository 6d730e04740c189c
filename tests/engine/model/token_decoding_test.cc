/*
 * Checks the steps from token ids to a transcript: bytes are joined before they are read as UTF-8,
 * specials are dropped, and the text after the marker is taken and trimmed. The second half covers
 * the decode rules, namely the in-place cut of repeated token blocks and the exact text of two log
 * lines.
 */
#include "engine/model/token_decoding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/decode_rules.h"

namespace engine {
namespace {

TEST(TokenDecoding, JoinsBytesAndMarksSpecials) {
  // "안" is the bytes EC 95 88, split here over ids 12 and 13. The specials have entries to show
  // that their table text is not used: 151704 gives <asr_text>, the other two give nothing.
  const IdToByteString table = {{10, "Hel"},
                                {11, "lo"},
                                {12, " \xEC\x95"},
                                {13, "\x88"},
                                {14, "\xEC"},
                                {151643, "<|endoftext|>"},
                                {151645, "<|im_end|>"},
                                {151704, "ignored"}};
  const struct {
    const char* name;
    std::vector<int32_t> ids;
    std::string text;
  } cases[] = {
      {"plain", {10, 11}, "Hello"},
      {"a character split over two ids", {10, 11, 12, 13}, "Hello 안"},
      {"an id that ends inside a character", {10, 14}, "Hel\uFFFD"},
      {"a split character cut short", {12, 10}, " \uFFFDHel"},
      {"the marker has its text", {151704, 10}, "<asr_text>Hel"},
      {"other specials and unknown ids add nothing", {151643, 10, 151645, 99999, 151700}, "Hel"},
      {"negative ids add nothing", {-5, 11}, "lo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeTokenIds(c.ids, table), c.text);
  }
}

TEST(TokenDecoding, TranscriptTextCutsAtTheMarker) {
  // The cut is at the first marker, so a second one stays in the text. Without a marker the whole
  // text is used. Trimming also covers the ideographic space U+3000.
  const struct {
    std::string decoded, text;
  } cases[] = {
      {"  hello \n", "hello"},
      {"language Korean<asr_text> 안녕하세요 ", "안녕하세요"},
      {"a<asr_text>b<asr_text>c", "b<asr_text>c"},
      {"hi<|im_end|> there<|endoftext|>", "hi there"},
      {"<|im_end|>lang<|endoftext|><asr_text>\u3000x\u3000", "x"},
      {"<asr_text>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoded);
    EXPECT_EQ(transcriptText(c.decoded), c.text);
  }
}

TEST(DecodeRules, RepetitionCutKeepsOneCopy) {
  using Ids = std::vector<int32_t>;
  auto repeat = [](Ids head, const Ids& block, int times) {
    for (int i = 0; i < times; ++i) head.insert(head.end(), block.begin(), block.end());
    return head;
  };
  // A cut needs six copies in a row of a block of at most six tokens. One call makes one cut:
  // twelve fives become seven, which still hold a run of six.
  const struct {
    const char* name;
    Ids in;
    bool fires;
    Ids out;
  } cases[] = {
      {"one token six times", repeat({9}, {4}, 6), true, {9, 4}},
      {"one token five times", repeat({9}, {4}, 5), false, repeat({9}, {4}, 5)},
      {"three tokens six times", repeat({}, {1, 2, 3}, 6), true, {1, 2, 3}},
      {"three tokens five times", repeat({7}, {1, 2, 3}, 5), false, repeat({7}, {1, 2, 3}, 5)},
      {"six tokens six times",
       repeat({8, 8}, {1, 2, 3, 4, 5, 6}, 6),
       true,
       {8, 8, 1, 2, 3, 4, 5, 6}},
      {"seven-token blocks are not cut", repeat({}, {1, 2, 3, 4, 5, 6, 7}, 6), false,
       repeat({}, {1, 2, 3, 4, 5, 6, 7}, 6)},
      // Six copies of "5 5" are also twelve of "5": the one-token block fires, removing five.
      {"shortest block first", repeat({}, {5, 5}, 6), true, repeat({}, {5}, 7)},
      {"an interrupted run", Ids{1, 1, 1, 2, 1, 1, 1}, false, Ids{1, 1, 1, 2, 1, 1, 1}},
      {"short lists", Ids{3, 3, 3}, false, Ids{3, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ids tokens = c.in;
    EXPECT_EQ(cutRepetition(tokens), c.fires);
    EXPECT_EQ(tokens, c.out);
  }
}

TEST(DecodeRules, LogLines) {
  // The rate is printed as given, not worked out: 17 tokens in 45.66 ms would be about 372 a
  // second. Values are rounded to one decimal, so 12.345 prints as 12.3.
  DecodeTiming t{12.345, 3, 2, 5, true, 45.66, 17, 280.04, 58.0};
  EXPECT_EQ(formatTimingLine(t),
            "QwenOnDeviceASR timing: prefill=12.3ms (prefix=3, specAccepted=2/5, kv=int8), "
            "decode=45.7ms (17 toks, 280.0 tok/s), total=58.0ms");
  t.int8 = false;
  EXPECT_NE(formatTimingLine(t).find("kv=fp16"), std::string::npos);
  // This hash is above 2^63, so printed as a signed number it would come out negative.
  EXPECT_EQ(formatGlossaryLine(25, 88, 0xcbf29ce484222325ULL),
            "Dudad-Idud glossary updated: 25 terms (88 safe tokens, hash=14695981039346656037)");
}

}  // namespace
}  // namespace engine
