/*
 * Builds the table from vocabulary id to embedding row, either as the identity or by inverting a
 * list that gives the id of each row. Sizes are checked before the table is filled.
 */
#include "engine/model/embed_row_map.h"

#include <numeric>
#include <string>

#include "engine/model/asr_errors.h"
#include "engine/model/model_constants.h"

namespace engine {

base::Result<EmbedRowMap> buildEmbedRowMap(std::optional<std::span<const int32_t>> rowIds,
                                           int64_t tableRows) {
  EmbedRowMap map;
  // Ids that the list does not name keep row 0; embeddedIds tells them apart from the id really
  // stored there.
  map.rowOfId.assign(kVocabSize, 0);
  if (!rowIds || rowIds->empty()) {
    if (tableRows < kVocabSize) {
      return std::unexpected(
          asrError(AsrError::kBadModelFolder,
                   "embedding table has " + std::to_string(tableRows) + " rows and no embed_ids"));
    }
    std::iota(map.rowOfId.begin(), map.rowOfId.end(), 0);
    return map;
  }
  if (static_cast<int64_t>(rowIds->size()) > tableRows) {
    return std::unexpected(asrError(AsrError::kBadModelFolder,
                                    "embed_ids names " + std::to_string(rowIds->size()) +
                                        " rows of a table of " + std::to_string(tableRows)));
  }
  for (size_t row = 0; row < rowIds->size(); ++row) {
    int32_t id = (*rowIds)[row];
    if (id < 0 || id >= kVocabSize) continue;
    // For ids {7, 3}, id 7 maps to row 0 and id 3 to row 1. A repeated id ends up with its last
    // row.
    map.rowOfId[id] = static_cast<int32_t>(row);
    map.embeddedIds.insert(id);
  }
  return map;
}

}  // namespace engine
