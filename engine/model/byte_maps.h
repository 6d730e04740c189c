// Byte strings to token ids, for the text encoders of the decoder and the aligner.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>

#include "engine/model/vocab_byte_table.h"

namespace engine {

struct ByteMaps {
  std::map<std::string, int32_t> byteStringToId;        // ordinary tokens
  std::map<std::string, int32_t> activeByteStringToId;  // those the text encoder may produce
  int singleByteCount = 0;                              // one-byte entries of activeByteStringToId
};

// Over every ordinary (id at most kLastOrdinaryId) non-empty entry: all go into
// byteStringToId; into activeByteStringToId go, for a full embedding table (`embeddedIds`
// empty), those whose id is active (`activeIds` or an extra Hangul id) or whose byte list is
// one byte, and for a compact table those whose id the table holds. Where two ids share a byte
// string the smaller id is kept.
ByteMaps buildByteMaps(const IdToByteString& idToByteString, std::span<const int32_t> activeIds,
                       const std::set<int32_t>& embeddedIds);

}  // namespace engine
