// Everything the engine reads from a recognition model folder, in load order: settings, the
// output vocabulary, the prepared and mapped weights, the model size, the embedding row map,
// the vocabulary and its byte maps, the extra Hangul rows. No GPU objects: the engine wraps
// the mapping into its buffer through the hook. Not thread-safe; one loader per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/model/byte_maps.h"
#include "engine/model/embed_row_map.h"
#include "engine/model/model_geometry.h"
#include "engine/model/omega_config.h"
#include "engine/model/page_aligned_safetensors.h"
#include "engine/model/vocab_byte_table.h"
#include "engine/model/weight_mapping.h"

namespace engine {

struct ModelFolder {
  QuantSettings quant;
  std::vector<int32_t> activeIds;
  int64_t dataStart = 0;
  TensorTable tensors;
  ModelGeometry geometry;
  std::shared_ptr<WeightMapping> mapping;  // shared with the buffer that wraps it
  EmbedRowMap rowMap;
  IdToByteString idToByteString;
  ByteMaps byteMaps;
  std::vector<float> extraHangulWeights;  // 22 x decDim, or empty
};

struct ModelFolderHooks {
  // Called right after the weights are mapped; a failure ends the load (the mapping is
  // released with the folder).
  std::function<base::Result<void>(const std::shared_ptr<WeightMapping>&)> afterMapping;
  // Called once the byte maps are built (the engine writes its load line there).
  std::function<void(const ModelFolder&)> afterByteMaps;
};

// Reads the folder at `modelDir`. Fails with the first error, in load order: the settings
// file's read or JSON error; "active_ids.npy"'s read or format error; kBadModelFolder (-15)
// for an active id outside 0..151935; the errors of preparePageAlignedSafetensors and
// WeightMapping::map; the hook's error; kBadModelFolder when "model.embed_ids" is not I32 or
// the row map would leave the table, or the output head's row count differs from the active
// ids; "vocab.json"'s read or JSON error; dequantisation errors of the extra Hangul rows.
// A missing or unreadable "embed_ids.npy" is no error (the identity map is used).
base::Result<ModelFolder> loadModelFolder(const std::string& modelDir,
                                          const ModelFolderHooks& hooks);

}  // namespace engine
