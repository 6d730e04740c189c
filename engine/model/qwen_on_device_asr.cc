/*
 * Builds the engine in one pass: device and queue, kernels, the model folder, then the work
 * buffers and front-end tables. The folder loader calls back into init, so the weights are wrapped
 * in a GPU buffer while loading is still under way. Each step fills members that later steps read,
 * and the engine is handed out only when the last has succeeded. The other methods forward to the
 * free folder readers, bind weights by name, or wait for the queue at the end.
 */
#include "engine/model/qwen_on_device_asr.h"

#include "base/log.h"
#include "engine/model/asr_errors.h"
#include "engine/model/load_line.h"
#include "engine/model/model_folder.h"
#include "engine/model/npy_int32.h"
#include "engine/model/quantized_rows.h"

namespace engine {

namespace compute = platform::compute;

base::Result<std::shared_ptr<QwenOnDeviceASR>> QwenOnDeviceASR::init(
    const std::string& modelDir, const std::optional<std::string>& metallibPath, bool useInt8KV,
    Options options) {
  // The constructor is private, so make_shared could not call it. On an early return this pointer
  // is the only owner and the destructor cleans up what was made so far.
  std::shared_ptr<QwenOnDeviceASR> engine(new QwenOnDeviceASR());
  engine->modelDir_ = modelDir;
  engine->useInt8KVCache_ = useInt8KV;
  auto log = options.log ? options.log : [](std::string_view line) { base::log_line("", line); };
  engine->log_ = log;

  engine->device_ = compute::Device::system_default();
  if (engine->device_) engine->commandQueue_ = engine->device_->make_command_queue();
  if (!engine->device_ || !engine->commandQueue_) {
    return std::unexpected(asrError(AsrError::kNoGpu));
  }

  std::shared_ptr<const compute::KernelLibrary> library;
  // A given path is binding: if it fails to load, its error is returned and the built-in library
  // is not tried.
  if (metallibPath) {
    auto loaded = engine->device_->load_library(*metallibPath);
    if (!loaded) return std::unexpected(loaded.error());
    library = std::move(*loaded);
  } else {
    library = engine->device_->default_library();
    if (!library) return std::unexpected(asrError(AsrError::kNoKernelLibrary));
  }
  auto pipelines = makeEnginePipelines(*library);
  if (!pipelines) return std::unexpected(pipelines.error());
  engine->pipelines_ = std::move(*pipelines);

  ModelFolderHooks hooks;
  // The hooks capture locals of init by reference, so they may run only during the loadModelFolder
  // call below.
  hooks.afterMapping = [&](const std::shared_ptr<WeightMapping>& mapping) -> base::Result<void> {
    // The buffer owns the mapping: it is unmapped when the last holder of the buffer goes.
    auto wrapped = engine->device_->wrap_no_copy(
        mapping->address(), static_cast<size_t>(mapping->length()), compute::Access::kReadOnly,
        [owner = mapping](void*, size_t) { owner->release(); });
    if (!wrapped) return std::unexpected(asrError(AsrError::kBufferWrapFailed));
    engine->weightsBuffer_ = std::move(*wrapped);
    // These are plain copies without ownership, valid only while weightsBuffer_ or another holder
    // keeps the buffer alive.
    engine->mmapPtr_ = mapping->address();
    engine->mmapLen_ = mapping->length();
    engine->mmapFd_ = mapping->fd();
    return base::ok();
  };
  // Logs from the folder before its tables are moved out. The engine keeps neither the embedded id
  // list nor the single-byte count.
  hooks.afterByteMaps = [&](const ModelFolder& folder) {
    log(formatLoadLine(LoadLineFacts{folder.geometry, folder.quant,
                                     folder.rowMap.embeddedIds.size(),
                                     folder.byteMaps.singleByteCount, useInt8KV}));
  };
  auto folder = loadModelFolder(modelDir, hooks);
  if (!folder) return std::unexpected(folder.error());

  // The moves leave the folder's containers without their contents, so from here on the tables
  // must be read from the engine.
  engine->quant_ = folder->quant;
  engine->activeIds_ = std::move(folder->activeIds);
  engine->tensors_ = std::move(folder->tensors);
  engine->geometry_ = folder->geometry;
  engine->embedRowMap_ = std::move(folder->rowMap.rowOfId);
  engine->idToByteString_ = std::move(folder->idToByteString);
  engine->byteStringToId_ = std::move(folder->byteMaps.byteStringToId);
  engine->activeByteStringToId_ = std::move(folder->byteMaps.activeByteStringToId);
  engine->extraHangulWeights_ = std::move(folder->extraHangulWeights);

  // Needs the three tables above in place, since it takes its contents from the engine's members.
  auto buffers = makeEngineBuffers(
      EngineBufferContents{engine->activeIds_, engine->extraHangulWeights_, engine->embedRowMap_});
  if (!buffers) return std::unexpected(buffers.error());
  engine->buffers_ = std::move(*buffers);
  if (auto tables = engine->buildFrontEndTables(); !tables) return std::unexpected(tables.error());
  return engine;
}

base::Result<PreparedSafetensors> QwenOnDeviceASR::preparePageAlignedSafetensors(
    const std::string& path) {
  // The `engine::` qualifier selects the free function. Without it the name would find this member
  // and recurse without end, and the same holds for the three forwarders below.
  return engine::preparePageAlignedSafetensors(path);
}

base::Result<std::vector<int32_t>> QwenOnDeviceASR::loadNpyInt32(const std::string& path) {
  return engine::loadNpyInt32(path);
}

base::Result<IdToByteString> QwenOnDeviceASR::loadVocabByteTable(const std::string& path) {
  return engine::loadVocabByteTable(path);
}

base::Result<std::vector<float>> QwenOnDeviceASR::dequantizeExtraHangulRows(
    const uint8_t* basePtr, const TensorTable& tensors, uint32_t bits, uint32_t groupSize,
    int64_t decDim, std::span<const int32_t> embedRowMap) {
  return engine::dequantizeExtraHangulRows(basePtr, tensors, bits, groupSize, decDim, embedRowMap);
}

// Also runs when init fails part-way, and the queue is null if it failed before making one.
QwenOnDeviceASR::~QwenOnDeviceASR() {
  // Work still queued may hold the buffers; let it finish before they go.
  if (commandQueue_) commandQueue_->wait_until_idle();
}

base::Result<void> QwenOnDeviceASR::bindTensor(compute::ComputeEncoder& encoder,
                                               const std::string& name, uint32_t index) const {
  // The lookup precedes set_buffer, so an unknown name leaves the slot at `index` as it was. The
  // weights share one buffer, and only the offset tells the tensors apart.
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return std::unexpected(asrError(AsrError::kMissingTensor, name));
  encoder.set_buffer(weightsBuffer_, static_cast<size_t>(it->second.offset), index);
  return base::ok();
}

}  // namespace engine
