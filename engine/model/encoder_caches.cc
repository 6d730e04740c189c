/*
 * Decides how much of a cached encoder result a new input can keep. planEncoderReuse counts the
 * leading chunks that agree with the cache in key and length, then leadingCompleteWindows rounds
 * that prefix down to complete windows, the unit in which transformer rows are reused. The
 * functions hold no state; the caller supplies the cache view.
 */
#include "engine/model/encoder_caches.h"

#include <algorithm>

#include "engine/model/audio_encoder_types.h"

namespace engine {

uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t hash = kFnvOffsetBasis;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= kFnvPrime;
  }
  return hash;
}

int64_t leadingCompleteWindows(std::span<const int32_t> lengths) {
  const int64_t chunks = int64_t(lengths.size());
  int64_t windows = 0;
  while ((windows + 1) * kChunksPerWindow <= chunks) {
    auto first = lengths.begin() + windows * kChunksPerWindow;
    bool complete = std::all_of(first, first + kChunksPerWindow,
                                [](int32_t length) { return length == kRowsPerChunk; });
    if (!complete) break;
    ++windows;
  }
  return windows;
}

EncoderReusePlan planEncoderReuse(std::span<const uint64_t> keys, std::span<const int32_t> lengths,
                                  int64_t totalRows, const EncoderCacheView& cache) {
  EncoderReusePlan plan;
  const int64_t chunks = int64_t(std::min(keys.size(), lengths.size()));
  // The smallest of the four counts keeps each index below inside its span.
  const int64_t comparable = std::min(
      {cache.convChunkCount, chunks, int64_t(cache.keys.size()), int64_t(cache.lengths.size())});
  while (plan.matchedChunks < comparable &&
         keys[size_t(plan.matchedChunks)] == cache.keys[size_t(plan.matchedChunks)] &&
         lengths[size_t(plan.matchedChunks)] == cache.lengths[size_t(plan.matchedChunks)]) {
    ++plan.matchedChunks;
  }
  const int64_t reusable = leadingCompleteWindows(lengths.first(size_t(plan.matchedChunks)));
  // With 20 matched full chunks and 3 cached windows, 20 / 8 gives 2 reusable windows, so 208 rows
  // are kept and the transformer starts at chunk 16.
  plan.reusedWindows = std::min(std::max<int64_t>(cache.fullWindowCount, 0), reusable);
  plan.reusedRows = kWindowRows * plan.reusedWindows;
  plan.firstLayerChunk = kChunksPerWindow * plan.reusedWindows;
  plan.newFullWindows = leadingCompleteWindows(lengths.first(size_t(chunks)));
  plan.fullHit = plan.matchedChunks == chunks && totalRows == plan.reusedRows;
  plan.nothingToRun = chunks - plan.firstLayerChunk < 1 || totalRows - plan.reusedRows < 1;
  return plan;
}

}  // namespace engine
