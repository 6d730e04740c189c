// The real vocabulary of the model family, from the pinned tokenizer package, read by our loader
// and checked against the package's own tokenizer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/model_folder.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine {
namespace {

TEST(RealVocabulary, TokensDecodeToTheTextThePackageEncoded) {
  auto tokenizer = test_support::tokenizerJsonPath();
  ASSERT_TRUE(tokenizer) << "the tokenizer package is needed: " << tokenizer.error().describe();
  test_support::ScratchFolder folder("vocab");
  // The folder is built around the package's tokenizer file, and the builder reports how many
  // vocabulary entries it wrote, which gives the loader's count something independent to match.
  auto made =
      test_support::makeModelFolder({"--out", folder.path(), "--size", "0.6B", "--tokenizer-json",
                                     *tokenizer, "--random-layers", ""});
  ASSERT_TRUE(made) << made.error().describe();
  auto loaded = loadModelFolder(folder.path(), {});
  ASSERT_TRUE(loaded) << loaded.error().describe();
  EXPECT_EQ(loaded->idToByteString.size(), made->at("vocab_entries").get<size_t>());
  // Each of the 256 byte values needs a token of its own, or some input could not be spelled out
  // byte by byte.
  EXPECT_EQ(loaded->byteMaps.singleByteCount, 256);

  const std::vector<std::string> texts = {
      "안녕하세요, 반갑습니다.", "hello world, 123!", "日本語のテキスト", "Ünïcödé ça va?",
      "tabs\tand\nnew lines",    "emoji 🎙️ mic", "  leading spaces", "끝."};
  auto encoded = test_support::tokenizerEncode(texts);
  ASSERT_TRUE(encoded) << encoded.error().describe();
  ASSERT_EQ(encoded->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // A token may hold just part of a multi-byte character, so the pieces are compared with the
    // text after joining, not one at a time.
    std::string joined;
    for (int32_t id : (*encoded)[i]) {
      auto it = loaded->idToByteString.find(id);
      ASSERT_NE(it, loaded->idToByteString.end()) << id;
      joined += it->second;
      // The reverse map must lead back to the same id; two ids sharing one byte string would show
      // up here.
      EXPECT_EQ(loaded->byteMaps.byteStringToId.at(it->second), id);
    }
    EXPECT_EQ(joined, texts[i]);
  }
}

}  // namespace
}  // namespace engine
