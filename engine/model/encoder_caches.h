// The encoder cache's decisions as pure functions: the key of a mel chunk, how many leading
// chunks and complete attention windows of a new input the cache already holds, and what the
// pass must recompute. Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace engine {

inline constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
inline constexpr uint64_t kFnvPrime = 1099511628211ull;

// 64-bit FNV-1a of `bytes`, byte by byte.
uint64_t fnv1a64(std::span<const uint8_t> bytes);

// Leading complete windows (8 chunks from chunk 8w, each of 13 rows) among `lengths`,
// stopping at the first window that is not complete.
int64_t leadingCompleteWindows(std::span<const int32_t> lengths);

struct EncoderCacheView {
  std::span<const uint64_t> keys;    // of the last encoded input
  std::span<const int32_t> lengths;  // of the last encoded input
  int64_t convChunkCount = 0;        // valid entries of keys/lengths and conv rows
  int64_t fullWindowCount = 0;       // complete windows whose feature rows are cached
};

struct EncoderReusePlan {
  int64_t matchedChunks = 0;    // k: leading chunks whose key and length match the cache
  int64_t reusedWindows = 0;    // w0
  int64_t reusedRows = 0;       // g = 104 w0
  int64_t firstLayerChunk = 0;  // h0 = 8 w0: first chunk through the transformer
  int64_t newFullWindows = 0;   // b: complete windows of the new input
  bool fullHit = false;         // every chunk matches and every row is cached
  bool nothingToRun = false;    // no chunk or no row left for the transformer
};

// What an encode of `keys`/`lengths` (C chunks, A rows in total) can take from `cache`.
EncoderReusePlan planEncoderReuse(std::span<const uint64_t> keys, std::span<const int32_t> lengths,
                                  int64_t totalRows, const EncoderCacheView& cache);

}  // namespace engine
