/*
 * Checks the table that leads from a token id to its row in an embedding table that may hold only
 * some ids. Without an id list each id is its own row; with one, an id's position in the list is
 * its row. The build fails when a row would fall outside the table.
 */
#include "engine/model/embed_row_map.h"

#include <gtest/gtest.h>

#include "engine/model/model_constants.h"

namespace engine {
namespace {

TEST(EmbedRowMap, WithoutIdsTheMapIsTheIdentity) {
  const std::vector<int32_t> none;
  // An absent list and an empty one must mean the same.
  for (auto ids : {std::optional<std::span<const int32_t>>{},
                   std::optional<std::span<const int32_t>>{std::span(none)}}) {
    auto map = buildEmbedRowMap(ids, kVocabSize);
    ASSERT_TRUE(map) << map.error().describe();
    ASSERT_EQ(map->rowOfId.size(), static_cast<size_t>(kVocabSize));
    for (int32_t id = 0; id < kVocabSize; ++id) ASSERT_EQ(map->rowOfId[id], id);
    EXPECT_TRUE(map->embeddedIds.empty());
  }
}

TEST(EmbedRowMap, CompactIdsMapToTheirRowsAndBadIdsAreIgnored) {
  // Ignored ids still use up their positions, so 151935 is row 3 although two bad ids precede it.
  const std::vector<int32_t> ids = {5, -1, kVocabSize, 151935, 0, 5, 2147483647, 17};
  auto map = buildEmbedRowMap(std::span<const int32_t>(ids), 8);
  ASSERT_TRUE(map) << map.error().describe();
  EXPECT_EQ(map->rowOfId[5], 5) << "a repeated id keeps its later row";
  EXPECT_EQ(map->rowOfId[151935], 3);
  EXPECT_EQ(map->rowOfId[0], 4);
  EXPECT_EQ(map->rowOfId[17], 7);
  EXPECT_EQ(map->rowOfId[1], 0) << "ids without a row take row 0";
  EXPECT_EQ(map->embeddedIds, (std::set<int32_t>{0, 5, 17, 151935}));
  for (int32_t row : map->rowOfId) ASSERT_LT(row, 8);
}

TEST(EmbedRowMap, RowsOutsideTheTableAreRefused) {
  const std::vector<int32_t> ids = {1, 2, 3};
  struct Case {
    std::optional<std::span<const int32_t>> ids;
    int64_t tableRows;
  };
  const Case cases[] = {
      {std::span<const int32_t>(ids), 2},  // three ids name rows 0-2 of a two-row table
      {std::nullopt, kVocabSize - 1},      // identity over a table one row short
      {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tableRows);
    auto map = buildEmbedRowMap(c.ids, c.tableRows);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().domain, "QwenOnDeviceASR");
    EXPECT_EQ(map.error().code, -15);
  }
  // Three ids fit a table of exactly three rows.
  EXPECT_TRUE(buildEmbedRowMap(std::span<const int32_t>(ids), 3));
}

}  // namespace
}  // namespace engine
