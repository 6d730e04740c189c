// Chunk hashes of mel data: FNV-1a 64 over every fourth word of each 3200-word chunk.
#include "engine/viza/pexa.h"
#include "engine/viza/pexa_internal.h"

namespace {

constexpr int64_t kChunkWords = 3200;
constexpr int64_t kWordStride = 4;
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

}  // namespace

int64_t zelo_pexa_mel_chunk_hashes_u64(const uint64_t* words, int64_t word_count, int64_t k,
                                       uint64_t* hashes, int64_t capacity) {
  if (k <= 0) return 0;
  // k > count / 3200 is the overflow-free form of count < 3200 k.
  if (k > pexa::countOrZero(words, word_count) / kChunkWords ||
      pexa::countOrZero(hashes, capacity) < k) {
    return -1;
  }
  for (int64_t j = 0; j < k; ++j) {
    const uint64_t* chunk = words + j * kChunkWords;
    uint64_t hash = kFnvOffsetBasis;
    for (int64_t i = 0; i < kChunkWords; i += kWordStride) hash = (hash ^ chunk[i]) * kFnvPrime;
    hashes[j] = hash;
  }
  return k;
}
