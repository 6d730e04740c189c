/*
 * Feeds one invented id-to-bytes table to buildByteMaps and checks the lookup maps it returns,
 * once with an empty list of embedded ids and once with a list of four. Both tests share the
 * table, whose duplicate, empty and special entries show up in the expected map sizes.
 */
#include "engine/model/byte_maps.h"

#include <gtest/gtest.h>

#include "engine/model/model_constants.h"

namespace engine {
namespace {

IdToByteString sampleTable() {
  IdToByteString t;
  for (int b = 0; b < 256; ++b) t[b] = std::string(1, static_cast<char>(b));
  t[1000] = "hello";
  t[1001] = "world";
  t[kExtraHangulIds[0]] = "\xEC\x95\x88";
  t[kLastOrdinaryId] = "last";
  t[kLastOrdinaryId + 1] = "<|endoftext|>";
  t[2000] = "";
  t[3000] = "hello";  // the same bytes as 1000
  return t;
}

TEST(ByteMaps, FullTableActivatesActiveIdsExtrasAndSingleBytes) {
  const std::vector<int32_t> active = {1000, kLastOrdinaryId};
  ByteMaps maps = buildByteMaps(sampleTable(), active, {});
  // The 4 are "hello", "world", the Hangul syllable and "last"; the empty entry, the duplicate and
  // the special id add no key.
  EXPECT_EQ(maps.byteStringToId.size(), 256u + 4u);
  EXPECT_EQ(maps.byteStringToId.at("hello"), 1000) << "the smaller id keeps shared bytes";
  EXPECT_FALSE(maps.byteStringToId.contains("<|endoftext|>")) << "special ids stay out";
  EXPECT_EQ(maps.activeByteStringToId.at("hello"), 1000);
  EXPECT_EQ(maps.activeByteStringToId.at("last"), kLastOrdinaryId);
  EXPECT_EQ(maps.activeByteStringToId.at("\xEC\x95\x88"), kExtraHangulIds[0]);
  EXPECT_FALSE(maps.activeByteStringToId.contains("world"));
  EXPECT_EQ(maps.singleByteCount, 256);
}

TEST(ByteMaps, CompactTableActivatesExactlyTheEmbeddedIds) {
  const std::vector<int32_t> active = {1000, 1001};
  ByteMaps maps = buildByteMaps(sampleTable(), active, {1001, 65, 66, kLastOrdinaryId + 1});
  // Ids 1001, 65 and 66 remain; the fourth lies above kLastOrdinaryId and is left out.
  EXPECT_EQ(maps.activeByteStringToId.size(), 3u);
  EXPECT_EQ(maps.activeByteStringToId.at("world"), 1001);
  EXPECT_EQ(maps.activeByteStringToId.at("A"), 65);
  EXPECT_EQ(maps.activeByteStringToId.at("B"), 66);
  EXPECT_EQ(maps.singleByteCount, 2);
}

}  // namespace
}  // namespace engine
