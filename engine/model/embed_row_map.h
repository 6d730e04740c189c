// Token id to row of the embedding table. A folder may hold only the rows of some ids (a
// compact table); it then names them in "model.embed_ids" or "embed_ids.npy".
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/error.h"

namespace engine {

struct EmbedRowMap {
  std::vector<int32_t> rowOfId;   // kVocabSize entries, each a row of the table
  std::set<int32_t> embeddedIds;  // ids the compact table holds; empty for a full table
};

// From the ids of the table's rows (row i holds ids[i]): ids that are negative or not below
// kVocabSize are ignored, a repeated id keeps its later row, and ids without a row map to
// row 0. Without ids (nullopt or empty) the map is the identity.
// Fails: kBadModelFolder when a row lies outside the table's `tableRows` rows, or the map is
// the identity and the table has fewer than kVocabSize rows; the embedding kernel would read
// past the table.
base::Result<EmbedRowMap> buildEmbedRowMap(std::optional<std::span<const int32_t>> rowIds,
                                           int64_t tableRows);

}  // namespace engine
