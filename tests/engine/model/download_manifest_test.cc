/*
 * Checks the steps that turn a model's manifest text into downloads, working on values alone.
 * Parsing yields entries whose names have passed the path rules and whose digests are lowercase,
 * fetchOrder moves the completion files to the end, fileUrl escapes a name for the request, and
 * cutSegments divides a file's size into byte ranges. Failures come back as error values with a
 * domain and a code, so the parsing cases compare those, and the last test pins the message texts.
 */
#include "engine/model/download_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/model/download_segments.h"
#include "engine/model/registry_errors.h"

namespace {

using engine::RegistryError;

// The error value holds its code as a plain int, so the enum is cast before the two are compared.
int codeOf(RegistryError error) {
  return static_cast<int>(error);
}

TEST(ManifestNames, UnsafeNamesAreRefused) {
  // A path component that is exactly .. or . is refused, while dots inside a longer one, as in
  // a..b, pass. The .quenda names are refused at the top level, yet sub/.quenda-complete is
  // accepted. The explicit length 3 keeps the byte after the NUL, which a plain literal would cut
  // off.
  const std::pair<std::string, bool> cases[] = {
      {"model.safetensors", true},
      {"sub/dir/file.bin", true},
      {"..hidden", true},
      {"a..b/c", true},
      {"모델/가중치.bin", true},
      {"", false},
      {"/etc/passwd", false},
      {"../../evil", false},
      {"a/../b", false},
      {"a/..", false},
      {"..", false},
      {"./a", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/", false},
      {"a\\b", false},
      {"..\\..\\evil", false},
      {std::string("a\0b", 3), false},
      {".quenda-complete", false},
      {".quenda-download.lock", false},
      {"sub/.quenda-complete", true},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(engine::isManifestNameSafe(name), safe) << name;
  }
}

TEST(ManifestParse, FilesSizesDigestsAndTotals) {
  const std::string digest(64, 'A');
  // Five entries go in and three come out: the one without a name and the one whose name is a
  // number are skipped and do not fail the manifest. The string size "12" counts as no size.
  auto manifest = engine::parseDownloadManifest(
      R"({"files":[{"name":"a.json","size":10},{"size":5},{"name":7},)"
      R"({"name":"w/b.bin","size":"12"},{"name":"c","size":3,"sha256":")" +
      digest + R"("}]})");
  ASSERT_TRUE(manifest) << manifest.error().describe();
  ASSERT_EQ(manifest->files.size(), 3u);
  EXPECT_EQ(manifest->files[0].name, "a.json");
  EXPECT_TRUE(manifest->files[0].hasSize);
  EXPECT_EQ(manifest->files[0].size, 10);
  EXPECT_EQ(manifest->files[1].name, "w/b.bin");
  EXPECT_FALSE(manifest->files[1].hasSize);
  EXPECT_EQ(manifest->files[1].size, 0);
  EXPECT_EQ(manifest->files[2].sha256, std::string(64, 'a'));
  EXPECT_EQ(manifest->totalBytes, 13);  // the sum of the sizes (a missing one counts 0)

  // A whole-number total_bytes wins over the sum even when they disagree (100 against 4). A
  // fraction or a string is ignored, and the sum of 4 stands.
  const std::pair<std::string, int64_t> totals[] = {
      {R"({"files":[{"name":"a","size":4}],"total_bytes":100})", 100},
      {R"({"files":[{"name":"a","size":4}],"total_bytes":1.5})", 4},
      {R"({"files":[{"name":"a","size":4}],"total_bytes":"9"})", 4},
      {R"({"files":[]})", 0},
  };
  for (const auto& [text, total] : totals) {
    auto parsed = engine::parseDownloadManifest(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->totalBytes, total) << text;
  }
}

TEST(ManifestParse, BadManifestsFailWithTheirCodes) {
  // A digest of the wrong length or type fails the manifest, unlike a size of the wrong type,
  // which is only dropped. One bad name refuses the whole list, even after a good entry.
  const std::pair<std::string, int> cases[] = {
      {"", codeOf(RegistryError::kBadManifest)},
      {"[]", codeOf(RegistryError::kBadManifest)},
      {R"({"files":{}})", codeOf(RegistryError::kBadManifest)},
      {R"({"file":[]})", codeOf(RegistryError::kBadManifest)},
      {R"({"files":[1]})", codeOf(RegistryError::kBadManifest)},
      {R"({"files":[{"name":"a","sha256":"abc"}]})", codeOf(RegistryError::kBadManifest)},
      {R"({"files":[{"name":"a","sha256":5}]})", codeOf(RegistryError::kBadManifest)},
      {R"({"files":[{"name":"../../evil","size":1}]})", codeOf(RegistryError::kBadFileName)},
      {R"({"files":[{"name":"ok"},{"name":"/abs"}]})", codeOf(RegistryError::kBadFileName)},
      {R"({"files":[{"name":"a\u0000b"}]})", codeOf(RegistryError::kBadFileName)},
      {R"({"files":[{"name":".quenda-complete"}]})", codeOf(RegistryError::kBadFileName)},
  };
  for (const auto& [text, code] : cases) {
    auto parsed = engine::parseDownloadManifest(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().domain, "ModelRegistry") << text;
    EXPECT_EQ(parsed.error().code, code) << text;
  }
  auto syntax = engine::parseDownloadManifest("{\"files\":[");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().domain, "json");  // the parser's own error, unchanged
  auto named = engine::parseDownloadManifest(R"({"files":[{"name":"../../evil"}]})");
  EXPECT_EQ(named.error().message, "manifest의 잘못된 파일 이름: ../../evil");
}

TEST(ManifestOrder, CompletionFilesComeLast) {
  auto entry = [](const char* name) { return engine::ManifestEntry{name, 1, true, {}}; };
  const auto ordered =
      engine::fetchOrder({entry("omega_config.json"), entry("a"), entry("model.safetensors"),
                          entry("sub/omega_config.json"), entry("b")});
  std::vector<std::string> names;
  for (const auto& e : ordered) names.push_back(e.name);
  // The order is stable for ordinary files, and a nested omega_config.json is one of them: only
  // the top-level one goes last, right after model.safetensors.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "sub/omega_config.json", "b", "model.safetensors",
                                             "omega_config.json"}));
}

TEST(ManifestUrls, EveryComponentIsEncoded) {
  EXPECT_EQ(engine::fileUrl("https://h", "qwen3_asr_1.7b_ko-KorvOmega-MLX", "manifest.json"),
            "https://h/qwen3_asr_1.7b_ko-KorvOmega-MLX/manifest.json");
  // Slashes inside the name stay as separators, so escaping must run on each component and not on
  // the joined path.
  EXPECT_EQ(engine::fileUrl("https://h/p", "f", "a b/c?d#e/100%"),
            "https://h/p/f/a%20b/c%3Fd%23e/100%25");
}

TEST(Segments, EightSegmentsOfCeilingLengthLastShorter) {
  const int64_t MiB = int64_t{1} << 20;
  const int64_t sizes[] = {1, 7, 8, 9, 16 * MiB - 1, 16 * MiB, 16 * MiB + 1, 32 * MiB + 20};
  for (const int64_t size : sizes) {
    const auto segments = engine::cutSegments(size, engine::kSegmentCount);
    // Ceiling division: 9 bytes give (9 + 7) / 8 = 2 per segment, so four segments of 2 and one of
    // 1 cover the file, fewer than eight.
    const int64_t length = (size + 7) / 8;
    ASSERT_FALSE(segments.empty()) << size;
    EXPECT_LE(segments.size(), 8u);
    int64_t next = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].first, next) << size << " #" << i;
      if (i + 1 < segments.size()) {
        EXPECT_EQ(segments[i].length(), length) << size << " #" << i;
      }
      EXPECT_LE(segments[i].length(), length);
      EXPECT_GT(segments[i].length(), 0);
      // last is inclusive, so the next segment has to start one byte later. Ending at exactly size
      // proves there is no gap or overlap.
      next = segments[i].last + 1;
    }
    EXPECT_EQ(next, size) << size;
  }
  // 20 bytes above 32 MiB: 8 segments of ceil(size / 8), the last shorter by the rounding.
  const auto big = engine::cutSegments(32 * MiB + 20, 8);
  ASSERT_EQ(big.size(), 8u);
  // (32 MiB + 20) / 8 is 4 MiB + 2.5, rounded up to 4 MiB + 3. Seven of those leave 4 MiB - 1 for
  // the last segment.
  EXPECT_EQ(big[0].length(), 4 * MiB + 3);
  EXPECT_EQ(big[7].length(), 32 * MiB + 20 - 7 * (4 * MiB + 3));
  // 9 bytes: segments of 2, the last one byte, none empty.
  EXPECT_EQ(engine::cutSegments(9, 8).size(), 5u);
  EXPECT_TRUE(engine::cutSegments(0, 8).empty());
}

TEST(RegistryErrors, TextsAndCodes) {
  EXPECT_EQ(engine::registryError(RegistryError::kUnknownModel, "x").message, "모르는 모델: x");
  // This text has no place for the detail argument, so whatever is passed is dropped.
  EXPECT_EQ(engine::registryError(RegistryError::kBadManifest, "ignored").message,
            "manifest.json 파싱 실패");
  EXPECT_EQ(engine::registryError(RegistryError::kEmptyFile, "v.json").message,
            "빈 파일 응답: v.json");
  EXPECT_EQ(engine::registryError(RegistryError::kPartialFile, "w").code, -3);
  const auto http = engine::httpStatusError(404);
  // HTTP failures carry the status itself as their code, while kPartialFile has a negative one.
  EXPECT_EQ(http.code, 404);
  EXPECT_EQ(http.message, "HTTP 404");
  EXPECT_EQ(engine::rangeStatusError(416).message, "Range HTTP 416");
  EXPECT_NE(engine::registryError(RegistryError::kNoServer).message.find("QUENDA_MODEL_BASE_URL"),
            std::string::npos);
}

}  // namespace
