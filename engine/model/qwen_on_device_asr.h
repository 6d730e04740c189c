// The loaded speech-recognition engine: one model folder's weights mapped into one GPU buffer,
// its tables, its pipelines and its work buffers. This file holds the engine's state and its
// loading; the mel front end, encoder, decoder passes and forced aligner add their operations
// to the same class in files of their own.
//
// Thread-safety: construction touches no shared state. Every public operation that uses the
// buffers, caches or tables takes `lock()` for its whole duration; the accessors below return
// state that is fixed after construction and may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/model/byte_maps.h"
#include "engine/model/engine_buffers.h"
#include "engine/model/engine_pipelines.h"
#include "engine/model/model_geometry.h"
#include "engine/model/omega_config.h"
#include "engine/model/page_aligned_safetensors.h"
#include "engine/model/tensor_table.h"
#include "engine/model/vocab_byte_table.h"
#include "engine/model/weight_mapping.h"
#include "platform/compute/command_queue.h"
#include "platform/compute/device.h"

namespace engine {

class QwenOnDeviceASR {
 public:
  struct Options {
    // Receives the engine's diagnostic lines (the backend passes its log); standard error
    // when empty.
    std::function<void(std::string_view)> log;
  };

  // Loads the folder at `modelDir`. `metallibPath`: a kernel list file, or nullopt for the
  // built-in library. Fails (nothing of the engine stays; a re-alignment already written to the
  // weight file does): -1 no device or queue; -2 no library; the library file's load error as
  // it is; -3 a missing kernel; then the errors of the folder (loadModelFolder), -7 when the
  // mapping cannot be wrapped, -8 when a work buffer cannot be made.
  static base::Result<std::shared_ptr<QwenOnDeviceASR>> init(
      const std::string& modelDir, const std::optional<std::string>& metallibPath, bool useInt8KV,
      Options options = {});

  // The folder readers, also used by the downloader and the aligner (see their headers).
  static base::Result<PreparedSafetensors> preparePageAlignedSafetensors(const std::string& path);
  static base::Result<std::vector<int32_t>> loadNpyInt32(const std::string& path);
  static base::Result<IdToByteString> loadVocabByteTable(const std::string& path);
  static base::Result<std::vector<float>> dequantizeExtraHangulRows(
      const uint8_t* basePtr, const TensorTable& tensors, uint32_t bits, uint32_t groupSize,
      int64_t decDim, std::span<const int32_t> embedRowMap);

  ~QwenOnDeviceASR();
  QwenOnDeviceASR(const QwenOnDeviceASR&) = delete;
  QwenOnDeviceASR& operator=(const QwenOnDeviceASR&) = delete;

  // Binds `weightsBuffer` at the named tensor's offset to `index` of `encoder`.
  // Fails: kMissingTensor ("Missing tensor in safetensors: " + name); nothing is bound then,
  // and the caller must not dispatch.
  base::Result<void> bindTensor(platform::compute::ComputeEncoder& encoder, const std::string& name,
                                uint32_t index) const;

  bool isForcedAlignerLoaded() const { return faWeightsBuffer_ != nullptr; }
  bool useInt8KVCache() const { return useInt8KVCache_; }
  void setUseInt8KVCache(bool on) { useInt8KVCache_ = on; }  // caller holds lock()

  std::mutex& lock() { return lock_; }

  const std::string& modelDir() const { return modelDir_; }
  const std::shared_ptr<platform::compute::Device>& device() const { return device_; }
  const std::shared_ptr<platform::compute::CommandQueue>& commandQueue() const {
    return commandQueue_;
  }
  const EnginePipelines& pipelines() const { return *pipelines_; }
  const BufferPtr& weightsBuffer() const { return weightsBuffer_; }
  const uint8_t* mmapPtr() const { return static_cast<const uint8_t*>(mmapPtr_); }
  int64_t mmapLen() const { return mmapLen_; }
  int mmapFd() const { return mmapFd_; }
  const TensorTable& tensors() const { return tensors_; }
  bool is06B() const { return geometry_.is06B; }
  const ModelGeometry& geometry() const { return geometry_; }
  const QuantSettings& quant() const { return quant_; }
  const std::vector<int32_t>& embedRowMap() const { return embedRowMap_; }
  const std::vector<int32_t>& activeIds() const { return activeIds_; }
  const IdToByteString& idToByteString() const { return idToByteString_; }
  const std::map<std::string, int32_t>& byteStringToId() const { return byteStringToId_; }
  const std::map<std::string, int32_t>& activeByteStringToId() const {
    return activeByteStringToId_;
  }
  const std::vector<float>& extraHangulWeights() const { return extraHangulWeights_; }
  const EngineBuffers& buffers() const { return buffers_; }

 private:
  QwenOnDeviceASR() = default;

  std::string modelDir_;
  std::shared_ptr<platform::compute::Device> device_;
  std::shared_ptr<platform::compute::CommandQueue> commandQueue_;
  std::optional<EnginePipelines> pipelines_;  // always set once init() succeeded

  // The weight mapping: owned by the deallocator of weightsBuffer_, so it lives exactly as
  // long as the buffer (and any work still holding it).
  void* mmapPtr_ = nullptr;
  int64_t mmapLen_ = 0;
  int mmapFd_ = -1;
  BufferPtr weightsBuffer_;
  TensorTable tensors_;
  ModelGeometry geometry_ = kGeometry17B;
  QuantSettings quant_;

  // Forced aligner state, filled when the aligner is loaded.
  void* faMmapPtr_ = nullptr;
  int64_t faMmapLen_ = 0;
  int faMmapFd_ = -1;
  BufferPtr faWeightsBuffer_;
  TensorTable faTensors_;
  BufferPtr faPosEmbBuffer_;
  int64_t faEncLayers_ = 24, faEncDim_ = 1024, faEncFfn_ = 4096, faEncHeads_ = 16;
  uint32_t faEncBits_ = 8, faEncGroupSize_ = 64;
  int64_t faDecLayers_ = 28, faDecDim_ = 1024, faDecFfn_ = 3072;
  uint32_t faDecBits_ = 4, faDecGroupSize_ = 64;
  int64_t faClassifyNum_ = 5000;

  std::vector<int32_t> embedRowMap_;
  std::vector<int32_t> activeIds_;
  IdToByteString idToByteString_;
  std::map<std::string, int32_t> byteStringToId_;
  std::map<std::string, int32_t> activeByteStringToId_;
  std::vector<float> extraHangulWeights_;

  // Mel front-end tables and the encoder position table: made by the mel front end.
  std::vector<float> dftCosT_, dftSinT_, melFiltersT_;
  BufferPtr posEmbBuffer_;

  EngineBuffers buffers_;
  std::vector<uint64_t> cachedChunkHashes_ = std::vector<uint64_t>(kMaxChunks, 0);
  std::vector<int32_t> cachedChunkValidLens_ = std::vector<int32_t>(kMaxChunks, 0);
  int64_t cachedConvChunkCount_ = 0;
  int64_t cachedFullWindowCount_ = 0;

  bool useInt8KVCache_ = false;

  // Decoding policy state (glossary, system-prefix cache, last input fingerprint).
  std::vector<std::string> glossaryTerms_;
  std::vector<int32_t> glossaryTokenIds_;
  uint64_t glossaryHash_ = 0;
  bool hasSystemPrefixKVCache_ = false;
  uint64_t cachedSystemPrefixHash_ = 0;
  int64_t cachedSystemPrefixLen_ = 0;
  int64_t lastMelSampleCount_ = -1;
  float lastMelFirstSample_ = 0, lastMelMidSample_ = 0, lastMelLastSample_ = 0;
  int64_t lastNumChunks_ = 0;
  std::vector<int32_t> lastValidLengths_;
  int64_t lastTotalAudioTokens_ = 0;

  std::mutex lock_;
};

}  // namespace engine
