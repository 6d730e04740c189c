// Token ids to text and text to reduced-vocabulary ids with the real vocabulary of the model
// family (pinned tokenizer package; its own encoder gives the ids).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/glossary_prompt.h"
#include "engine/model/model_constants.h"
#include "engine/model/model_folder.h"
#include "engine/model/prompt_builder.h"
#include "engine/model/token_decoding.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine {
namespace {

TEST(RealVocabularyText, KoreanIdsDecodeExactlyAndCutCharactersBecomeReplacement) {
  auto tokenizer = test_support::tokenizerJsonPath();
  ASSERT_TRUE(tokenizer) << "the tokenizer package is needed: " << tokenizer.error().describe();
  test_support::ScratchFolder folder("vocab-text");
  auto made =
      test_support::makeModelFolder({"--out", folder.path(), "--size", "0.6B", "--tokenizer-json",
                                     *tokenizer, "--random-layers", ""});
  ASSERT_TRUE(made) << made.error().describe();
  auto loaded = loadModelFolder(folder.path(), {});
  ASSERT_TRUE(loaded) << loaded.error().describe();
  const IdToByteString& table = loaded->idToByteString;

  const std::vector<std::string> texts = {"안녕하세요, 반갑습니다.",
                                          "오늘 회의는 세 시에 시작합니다", "갑자기 비가 와요!",
                                          "한국어와 English 섞어서 123"};
  auto encoded = test_support::tokenizerEncode(texts);
  ASSERT_TRUE(encoded) << encoded.error().describe();
  // The first byte of "안" alone: a token that ends inside a character.
  const int32_t leadByte = loaded->byteMaps.byteStringToId.at("\xEC");
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    std::vector<int32_t> ids = (*encoded)[i];
    EXPECT_EQ(decodeTokenIds(ids, table), texts[i]);

    std::vector<int32_t> cut = ids;
    cut.push_back(leadByte);
    EXPECT_EQ(decodeTokenIds(cut, table), texts[i] + "\uFFFD");

    std::vector<int32_t> answer = {kLanguageWordId, kKoreanNameId, kTranscriptMarkerId};
    answer.insert(answer.end(), ids.begin(), ids.end());
    answer.push_back(kTurnEndId);
    EXPECT_EQ(transcriptText(decodeTokenIds(answer, table)), texts[i]);

    // Glossary text: only ordinary, active ids, and they give the text back.
    std::vector<int32_t> safe = encodeTextSafe(texts[i], 88, loaded->byteMaps.activeByteStringToId);
    for (int32_t id : safe) {
      EXPECT_LE(id, kLastOrdinaryId);
      const auto& activeList = loaded->activeIds;
      const bool active =
          std::find(activeList.begin(), activeList.end(), id) != activeList.end() ||
          std::find(kExtraHangulIds.begin(), kExtraHangulIds.end(), id) != kExtraHangulIds.end();
      const bool singleByte = table.at(id).size() == 1;
      EXPECT_TRUE(active || singleByte) << id;
    }
    EXPECT_EQ(decodeTokenIds(safe, table), texts[i]);
  }
}

}  // namespace
}  // namespace engine
