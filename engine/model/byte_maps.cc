/*
 * Builds both byte-string maps and the single-byte count in one walk over the id table, using
 * emplace so that a later id can't replace an earlier one.
 */
#include "engine/model/byte_maps.h"

#include <unordered_set>

#include "engine/model/model_constants.h"

namespace engine {

ByteMaps buildByteMaps(const IdToByteString& idToByteString, std::span<const int32_t> activeIds,
                       const std::set<int32_t>& embeddedIds) {
  std::unordered_set<int64_t> active(activeIds.begin(), activeIds.end());
  active.insert(kExtraHangulIds.begin(), kExtraHangulIds.end());

  ByteMaps maps;
  for (const auto& [id, bytes] : idToByteString) {  // ascending ids: the first one stays
    if (id < 0 || id > kLastOrdinaryId || bytes.empty()) continue;
    const auto tokenId = static_cast<int32_t>(id);
    maps.byteStringToId.emplace(bytes, tokenId);
    const bool goesIn = embeddedIds.empty() ? (active.contains(id) || bytes.size() == 1)
                                            : embeddedIds.contains(tokenId);
    // The count rises only when emplace inserts, so two ids sharing one byte count once.
    if (goesIn && maps.activeByteStringToId.emplace(bytes, tokenId).second && bytes.size() == 1) {
      ++maps.singleByteCount;
    }
  }
  return maps;
}

}  // namespace engine
