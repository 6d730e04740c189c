/*
 * Loads a model folder into one ModelFolder value, checking that its parts agree. The order of
 * steps matters: the mapped tensors give the geometry and the row map, the row map and the
 * vocabulary give the byte maps, and the mapping with the row map gives the extra Hangul rows. Any
 * error ends the load and the partly filled folder is dropped. Two optional hooks run on the way;
 * the first can stop the load, the second cannot.
 */
#include "engine/model/model_folder.h"

#include <cstring>
#include <optional>
#include <utility>

#include "engine/model/asr_errors.h"
#include "engine/model/model_constants.h"
#include "engine/model/npy_int32.h"
#include "engine/model/quantized_rows.h"

namespace engine {
namespace {

// Valid ids run from 0 to kVocabSize - 1, so 151935 passes and 151936 fails the load.
base::Result<void> checkActiveIds(const std::vector<int32_t>& activeIds) {
  for (int32_t id : activeIds) {
    if (id < 0 || id >= kVocabSize) {
      return std::unexpected(
          asrError(AsrError::kBadModelFolder, "active_ids.npy holds id " + std::to_string(id)));
    }
  }
  return base::ok();
}

// The head needs one row per active id, or a row's index would not lead to its id. A head without
// a shape counts as 0 rows.
base::Result<void> checkHeadRows(const TensorTable& tensors, size_t activeCount) {
  auto head = tensors.find("model.active_lm_head.weight");
  if (head == tensors.end()) return base::ok();  // reported when a decode binds it
  const int64_t rows = head->second.shape.empty() ? 0 : head->second.shape.front();
  if (rows != static_cast<int64_t>(activeCount)) {
    return std::unexpected(asrError(AsrError::kBadModelFolder,
                                    "output head has " + std::to_string(rows) + " rows for " +
                                        std::to_string(activeCount) + " active ids"));
  }
  return base::ok();
}

// The ids of the compact embedding table's rows: from the weight file, else from
// "embed_ids.npy", else none.
base::Result<std::optional<std::vector<int32_t>>> embeddedRowIds(const std::string& modelDir,
                                                                 const ModelFolder& folder) {
  auto tensor = folder.tensors.find("model.embed_ids");
  if (tensor != folder.tensors.end()) {
    const TensorSlice& slice = tensor->second;
    const int64_t count = slice.shape.empty() ? 0 : slice.shape.front();
    // Dividing the length avoids an overflow that multiplying a huge count could cause. For 11
    // bytes, 11 / 4 = 2, so a count of 3 is refused.
    if (slice.dtype != "I32" || count < 0 ||
        count > slice.length / static_cast<int64_t>(sizeof(int32_t))) {
      return std::unexpected(
          asrError(AsrError::kBadModelFolder, "model.embed_ids is not a signed 32-bit list"));
    }
    std::vector<int32_t> ids(static_cast<size_t>(count));
    // Copying bytes works at any alignment of the slice, and the list no longer depends on the
    // mapping.
    std::memcpy(ids.data(), folder.mapping->data() + slice.offset, ids.size() * sizeof(int32_t));
    return std::optional(std::move(ids));
  }
  // A file that fails to load or holds no ids is not an error here; it means there is no list.
  auto fromFile = loadNpyInt32(modelDir + "/embed_ids.npy");
  if (fromFile && !fromFile->empty()) return std::optional(std::move(*fromFile));
  return std::optional<std::vector<int32_t>>{};
}

}  // namespace

base::Result<ModelFolder> loadModelFolder(const std::string& modelDir,
                                          const ModelFolderHooks& hooks) {
  ModelFolder folder;
  auto quant = loadOmegaConfig(modelDir + "/omega_config.json");
  if (!quant) return std::unexpected(quant.error());
  folder.quant = *quant;

  auto activeIds = loadNpyInt32(modelDir + "/active_ids.npy");
  if (!activeIds) return std::unexpected(activeIds.error());
  if (auto ok = checkActiveIds(*activeIds); !ok) return std::unexpected(ok.error());
  folder.activeIds = std::move(*activeIds);

  const std::string weightsPath = modelDir + "/model.safetensors";
  // A download may replace the file between preparing and mapping it; then both run again once.
  for (int attempt = 0; !folder.mapping; ++attempt) {
    auto prepared = preparePageAlignedSafetensors(weightsPath);
    if (!prepared) return std::unexpected(prepared.error());
    // The data start and tensor table are replaced together on each attempt, since the mapping is
    // made from both and must match the file as it is now.
    folder.dataStart = prepared->dataStart;
    folder.tensors = std::move(prepared->tensors);
    auto mapping = WeightMapping::map(weightsPath, folder.dataStart, folder.tensors);
    if (mapping) {
      // Shared ownership lets the hook below keep the mapping alive beyond this folder.
      folder.mapping = std::make_shared<WeightMapping>(std::move(*mapping));
    } else if (attempt > 0 || mapping.error().code != static_cast<int>(AsrError::kCorruptWeights)) {
      // Only kCorruptWeights on the first attempt leads to a second one; any other error, or a
      // second failure, ends the load.
      return std::unexpected(mapping.error());
    }
  }
  folder.geometry = geometryFor(folder.tensors);
  if (hooks.afterMapping) {
    if (auto ok = hooks.afterMapping(folder.mapping); !ok) return std::unexpected(ok.error());
  }

  auto rowIds = embeddedRowIds(modelDir, folder);
  if (!rowIds) return std::unexpected(rowIds.error());
  const int64_t tableRows = firstDimension(folder.tensors, "model.embed_tokens.weight");
  // A missing list is passed as nullopt, which stays distinct from a list with no ids.
  auto rowMap = *rowIds ? buildEmbedRowMap(std::span<const int32_t>(**rowIds), tableRows)
                        : buildEmbedRowMap(std::nullopt, tableRows);
  if (!rowMap) return std::unexpected(rowMap.error());
  folder.rowMap = std::move(*rowMap);
  if (auto ok = checkHeadRows(folder.tensors, folder.activeIds.size()); !ok) {
    return std::unexpected(ok.error());
  }

  auto vocab = loadVocabByteTable(modelDir + "/vocab.json");
  if (!vocab) return std::unexpected(vocab.error());
  folder.idToByteString = std::move(*vocab);
  folder.byteMaps =
      buildByteMaps(folder.idToByteString, folder.activeIds, folder.rowMap.embeddedIds);
  // Runs before the extra Hangul weights are filled in, so the hook must not rely on them.
  if (hooks.afterByteMaps) hooks.afterByteMaps(folder);

  // Uses the embedding's bit width and group size, and finds the rows through rowOfId, so the row
  // map has to be built first.
  auto extra = dequantizeExtraHangulRows(folder.mapping->data(), folder.tensors,
                                         folder.quant.decEmbedBits, folder.quant.decEmbedGroupSize,
                                         folder.geometry.decDim, folder.rowMap.rowOfId);
  if (!extra) return std::unexpected(extra.error());
  folder.extraHangulWeights = std::move(*extra);
  return folder;
}

}  // namespace engine
