// The forced aligner's GPU work on the engine's queue and buffers: its audio encoder over the
// mel chunks (no chunk cache), its 1024-wide decoder over the token sequence with the 16-bit
// cache, the gather of the timestamp rows and the class head. The caller holds the engine's
// lock and has checked the aligner's sizes and tensors at load.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/model/audio_encoder_types.h"

namespace engine {

class QwenOnDeviceASR;

class ForcedAlignerPasses {
 public:
  explicit ForcedAlignerPasses(QwenOnDeviceASR& engine) : engine_(engine) {}

  // Runs every pass for the chunks of `mel` already in melChunkBuf and the `sequenceLength`
  // ids already in tokenIdsBuf. Returns the class scores of each timestamp position (rows of
  // the aligner's class count), or nothing when a command buffer could not be made or failed.
  std::optional<std::vector<float>> run(const ChunkedMel& mel, int64_t sequenceLength,
                                        std::span<const int32_t> timestampPositions);

  // The head alone over the first `rows` rows of decNormBuf (at most 128).
  std::optional<std::vector<float>> runHead(int64_t rows);

 private:
  QwenOnDeviceASR& engine_;
};

}  // namespace engine
