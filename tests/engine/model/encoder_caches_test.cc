// The encoder cache's decisions: chunk keys, complete windows and what a new input can reuse.
#include "engine/model/encoder_caches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine {
namespace {

TEST(EncoderCaches, ChunkKeyIsFnv1a64) {
  // Published FNV-1a 64-bit test vectors.
  struct Vector {
    std::string text;
    uint64_t hash;
  };
  for (const Vector& v : {Vector{"", 0xcbf29ce484222325ull}, Vector{"a", 0xaf63dc4c8601ec8cull},
                          Vector{"foobar", 0x85944171f73967e8ull}}) {
    // The length comes from the string, so the terminating NUL is not hashed.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.text.data()), v.text.size());
    EXPECT_EQ(fnv1a64(bytes), v.hash) << v.text;
  }
}

TEST(EncoderCaches, CompleteWindowsStopAtTheFirstIncompleteOne) {
  struct Case {
    std::vector<int32_t> lengths;
    int64_t windows;
  };
  // A window is 8 chunks of 13 rows each. A short chunk in the first window gives 0 even though
  // the second window is complete, because only a leading run can be reused.
  std::vector<int32_t> full16(16, 13), holed = full16, short15(15, 13);
  holed[3] = 12;
  std::vector<int32_t> secondHoled = full16;
  secondHoled[15] = 1;
  for (const Case& c :
       {Case{{}, 0}, Case{std::vector<int32_t>(7, 13), 0}, Case{std::vector<int32_t>(8, 13), 1},
        Case{short15, 1}, Case{full16, 2}, Case{holed, 0}, Case{secondHoled, 1}}) {
    EXPECT_EQ(leadingCompleteWindows(c.lengths), c.windows) << c.lengths.size();
  }
}

TEST(EncoderCaches, ReusePlanFollowsMatchedChunksAndCachedWindows) {
  std::vector<uint64_t> keys(16);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = 100 + i;
  std::vector<int32_t> lengths(16, 13);
  struct Case {
    std::string name;
    int64_t chunks, convCount, fullWindows;
    int changedChunk;  // -1: none
    int64_t k, w0, b;
    bool fullHit;
  };
  // k is the matching key prefix, capped by the input length and convCount. w0 is the whole
  // windows within k, capped by the cached windows: 12 matches give 12 / 8 = 1. b counts the
  // input's own complete windows, reused or not, so 9 chunks give 1. TwelveAgain is no full hit,
  // as its last 4 chunks fill no window.
  const std::vector<Case> cases = {
      {"EmptyCache", 16, 0, 0, -1, 0, 0, 2, false},
      {"AllCached", 16, 16, 2, -1, 16, 2, 2, true},
      {"Chunk8Differs", 16, 16, 2, 8, 8, 1, 2, false},
      {"Chunk7Differs", 16, 16, 2, 7, 7, 0, 2, false},
      {"CacheShorterThanInput", 16, 12, 1, -1, 12, 1, 2, false},
      {"CachedWindowsCapReuse", 16, 16, 1, -1, 16, 1, 2, false},
      {"InputShorterThanCache", 9, 16, 2, -1, 9, 1, 1, false},
      {"TwelveAgain", 12, 12, 1, -1, 12, 1, 1, false},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> cached = keys;
    // The keys run from 100 to 115, so 1 matches none of them.
    if (c.changedChunk >= 0) cached[size_t(c.changedChunk)] = 1;
    std::span<const uint64_t> newKeys(keys.data(), size_t(c.chunks));
    std::span<const int32_t> newLengths(lengths.data(), size_t(c.chunks));
    EncoderReusePlan plan = planEncoderReuse(newKeys, newLengths, 13 * c.chunks,
                                             {cached, lengths, c.convCount, c.fullWindows});
    EXPECT_EQ(plan.matchedChunks, c.k) << c.name;
    EXPECT_EQ(plan.reusedWindows, c.w0) << c.name;
    // One window is 8 chunks of 13 rows, hence 104 rows, and the layers resume at the first chunk
    // after the reused windows.
    EXPECT_EQ(plan.reusedRows, 104 * c.w0) << c.name;
    EXPECT_EQ(plan.firstLayerChunk, 8 * c.w0) << c.name;
    EXPECT_EQ(plan.newFullWindows, c.b) << c.name;
    EXPECT_EQ(plan.fullHit, c.fullHit) << c.name;
    // Having nothing to run is allowed only together with a full hit.
    EXPECT_FALSE(plan.nothingToRun && !plan.fullHit) << c.name;
  }
}

}  // namespace
}  // namespace engine
