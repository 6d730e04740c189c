// The log-mel front end: reflection padding, framing, the windowed transform and filterbank
// as three dense matrix products (BLAS), the clamped log scale, and the fp16 chunk layout of
// the encoder's input (chunk c at value kMelChunkValues c, bin m of frame k at 100 m + k).
// Thread-safe: a pure function of its arguments; the caller owns `out`. The first call sets
// OpenBLAS, for the whole process, to run its products on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/model/audio_encoder_types.h"
#include "platform/compute/half.h"

namespace engine {

struct MelTablesView {
  std::span<const float> dftCosT;      // kFftSize x kFftBins
  std::span<const float> dftSinT;      // kFftSize x kFftBins
  std::span<const float> melFiltersT;  // kFftBins x kMelBands
};

// Writes at most kMaxChunks chunks into `out` (which must hold kMaxChunks x kMelChunkValues
// values) and returns their count, valid lengths and total. Fails: kTooFewSamples below
// kMinMelSamples, kBadChunkLayout when the tables or `out` are too small.
base::Result<ChunkedMel> computeChunkedMel(std::span<const float> samples,
                                           const MelTablesView& tables,
                                           std::span<platform::compute::half_bits> out);

// The log-mel values before chunking: frames x kMelBands floats, frame-major (for tests and
// the aligner's checks). Same failures.
base::Result<std::vector<float>> computeLogMel(std::span<const float> samples,
                                               const MelTablesView& tables, int64_t* frames);

}  // namespace engine
