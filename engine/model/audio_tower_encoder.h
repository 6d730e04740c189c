// The audio tower's kernels written into one compute encoder: the three strided convolutions,
// the flattening and projection of their rows, the position add that packs the valid rows, the
// transformer layers with windowed attention, and the two-layer projector. The recognition
// model and the aligner run the same tower over the engine's buffers; they differ in the weight
// file they bind from, their sizes and their position table.
// Not thread-safe: the caller owns the encoder and holds the engine's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/model/audio_encoder_types.h"
#include "engine/model/engine_buffers.h"
#include "engine/model/engine_pipelines.h"
#include "engine/model/quantized_product.h"
#include "engine/model/tensor_table.h"
#include "platform/compute/command_queue.h"

namespace engine {

// "audio_tower.layers.<layer><suffix>".
std::string audioTowerLayerName(int64_t layer, const char* suffix);

struct AudioTowerSizes {
  uint32_t width = 0;     // encoder width
  uint32_t ffn = 0;       // feed-forward width
  uint32_t heads = 0;     // attention heads
  uint32_t outWidth = 0;  // projector output, the decoder's width
  uint32_t bits = 0;      // quantised matrices
  uint32_t groupSize = 0;
  bool small = false;  // the 896-wide tower with its own norm, position and attention kernels
};

// Where the tower reads its weights and what it reports of its dispatches.
struct AudioTowerSource {
  TensorBinder bind;
  BufferPtr positions;  // the sinusoidal table
  // When set, the convolution weights' layout is told from their shapes here and bound;
  // without it the kernel reads the published [out][in][3][3] layout.
  const TensorTable* convShapes = nullptr;
  EncoderDispatchCounts* counts = nullptr;  // when set, each dispatch is tallied by kernel
};

class AudioTowerEncoder {
 public:
  AudioTowerEncoder(platform::compute::ComputeEncoder& encoder, const EnginePipelines& pipelines,
                    const EngineBuffers& buffers, const AudioTowerSizes& sizes,
                    AudioTowerSource source);

  // False once a binding failed; from then on nothing more is dispatched and the encoder
  // must not be committed.
  bool ok() const { return ok_; }

  // Convolutions of `chunks` mel chunks from `melOffset` of melChunkBuf, flattened and
  // projected into convOutBuf from `convOutOffset`.
  void convolutions(uint32_t chunks, size_t melOffset, size_t convOutOffset);
  // Adds positions to the projected rows of the chunks from `firstChunk` on, one valid length
  // a chunk, and packs their valid rows into encHiddenBuf.
  void addPositions(size_t firstChunk, std::span<const int32_t> validLengths);
  // Transformer layer `layer` over the first `rows` rows of encHiddenBuf.
  void layer(int64_t layer, uint32_t rows);
  // Final norm and projector into audioFeatsBuf from `featsOffset`.
  void output(uint32_t rows, size_t featsOffset);

 private:
  void conv(const BufferPtr& in, size_t inOffset, const std::string& weights, const BufferPtr& out,
            platform::compute::ConvRecord record);
  void flatten(uint32_t chunks);
  void layerNorm(const std::string& weights, uint32_t rows);
  void attention(uint32_t rows);
  void product(const std::string& name, const BufferPtr& in, const BufferPtr& out, size_t outOffset,
               uint32_t k, uint32_t n, uint32_t rows, bool bias,
               platform::compute::ProductMode mode, bool vectorAllowed = true);
  void bind(const std::string& name, uint32_t index);
  uint32_t convLayout(const std::string& weight) const;
  void dispatchGroups(const Pipeline& pipeline, platform::compute::Size3 groups,
                      platform::compute::Size3 threads);
  void dispatchThreads(const Pipeline& pipeline, platform::compute::Size3 grid,
                       platform::compute::Size3 threads);
  void tally(platform::compute::KernelId kernel);

  platform::compute::ComputeEncoder& enc_;
  const EnginePipelines& p_;
  const EngineBuffers& b_;
  const AudioTowerSizes sizes_;
  const AudioTowerSource source_;
  bool ok_ = true;
};

}  // namespace engine
