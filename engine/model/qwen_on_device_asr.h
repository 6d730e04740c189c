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
#include "engine/model/aligned_word.h"
#include "engine/model/aligner_config.h"
#include "engine/model/audio_encoder_types.h"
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

  // ---- Mel front end and audio encoder (eval_audio.cc, mel_front_end.cc, audio_encoder.cc) --
  // Level preparation of 16 kHz samples: never fewer than kPreparedMinSamples out.
  static std::vector<float> prepareEvalAudio(std::span<const float> samples);
  static DftTables buildWindowedDFT(int64_t nFft);
  static std::vector<float> buildSlaneyMelFilterbankT(int64_t nFft, int64_t nMels, double sr,
                                                      double fMin, double fMax);
  // maxPos rows of dModel fp16 values. Fails: kBufferAlloc.
  static base::Result<BufferPtr> buildSinusoidalPosEmb(const platform::compute::Device& device,
                                                       int64_t maxPos, int64_t dModel);
  // Caller holds lock(). Fills melChunkBuf. Fails: kTooFewSamples below kMinMelSamples.
  base::Result<ChunkedMel> computeChunkedMelIntoBuffer(std::span<const float> samples);
  // Caller holds lock() and no GPU work of the engine is pending. Fills audioFeatsBuf rows
  // 0 .. totalTokens - 1 (committed, not waited for) and updates the encoder cache. Fails
  // before any work: kBadChunkLayout, kMissingTensor; kNoCommandBuffer (the cache then no
  // longer claims anything the failed pass may have overwritten).
  base::Result<void> encodeAudioTowerGPU(int64_t numChunks, std::span<const int32_t> validLengths,
                                         int64_t totalTokens);
  EncoderCacheState encoderCacheState() const {  // caller holds lock()
    return {cachedConvChunkCount_, cachedFullWindowCount_};
  }
  // Kernels run by the encoder's command buffers so far, counted as each buffer completes.
  EncoderDispatchCounter& encoderDispatchCounter() const { return *encoderDispatchCounter_; }
  const std::vector<float>& dftCosT() const { return dftCosT_; }
  const std::vector<float>& dftSinT() const { return dftSinT_; }
  const std::vector<float>& melFiltersT() const { return melFiltersT_; }
  const BufferPtr& posEmbBuffer() const { return posEmbBuffer_; }

  // ---- Decoder passes, prompt and decoding policy (decoder_*.cc, decode_*.cc, glossary*.cc) --
  struct TranscribeResult {
    std::string text;
    double latencyMs = 0;
    double tokPerSec = 0;
    std::vector<int32_t> tokens;  // prefix used, accepted drafts, generated; no stop tokens
  };
  // Take lock() for the whole call. Never fail: audio without chunks or feature rows gives
  // the empty result and changes nothing; a GPU failure ends decoding with the tokens so far.
  TranscribeResult transcribe(std::span<const float> samples16k, const std::string& language,
                              int maxNewTokens);
  TranscribeResult transcribeWithTokens(std::span<const float> samples16k,
                                        const std::string& language = "Korean",
                                        int maxNewTokens = 192,
                                        std::span<const int32_t> prefixTokens = {},
                                        std::span<const int32_t> draftTokens = {});
  // The policy after the encoder: `audioRows` rows are ready in audioFeatsBuf (written by the
  // encoder or by the caller). `startNs` is the call's start on the steady clock. Caller holds
  // lock().
  TranscribeResult decodeWithAudioFeatures(int64_t audioRows, const std::string& language,
                                           int maxNewTokens, std::span<const int32_t> prefixTokens,
                                           std::span<const int32_t> draftTokens, int64_t startNs);
  // Returns the kept terms. Takes lock().
  std::vector<std::string> setGlossaryTerms(const std::vector<std::string>& terms);
  std::vector<std::string> currentGlossaryTerms();  // takes lock()
  // Ids that all lie in the reduced vocabulary (never a special token). No lock.
  std::vector<int32_t> encodeTextSafeForActiveEmbed(std::string_view text,
                                                    int maxTokens = 88) const;
  void setKVQuantization(bool useInt8);  // takes lock(); a change drops the system-prefix cache
  void invalidateEncoderCache();         // takes lock()
  // Text of `ids` (UTF-8, ill-formed bytes as U+FFFD). No lock.
  std::string decodeTokens(std::span<const int32_t> ids) const;
  struct SystemPrefixCacheState {
    bool valid = false;
    uint64_t hash = 0;
    int64_t length = 0;
  };
  SystemPrefixCacheState systemPrefixCacheState() const {  // caller holds lock()
    return {hasSystemPrefixKVCache_, cachedSystemPrefixHash_, cachedSystemPrefixLen_};
  }
  uint64_t glossaryHash() const { return glossaryHash_; }  // caller holds lock()
  const std::vector<int32_t>& glossaryTokenIds() const { return glossaryTokenIds_; }

  // The GPU passes; the caller holds lock(). The prefill embeds `rows` token ids from
  // tokenIdsBuf index `start` on (audio rows at [audioStart, audioEnd) relative to `start`),
  // runs the 28 layers at cache positions start.., and scores `draftCount` + 1 rows ending at
  // the last row into argmax slots 0.. . Commits four command buffers and waits for the last;
  // returns its final status (kCompleted on success; kError also when a buffer could not be
  // made, after which nothing further was committed).
  platform::compute::CommandBufferStatus runPrefillForwardGPU(int64_t rows, int64_t start,
                                                              int64_t audioStart, int64_t audioEnd,
                                                              int64_t draftCount);
  // Encodes layers [firstLayer, endLayer) for `rows` rows at `start`. Fails: kMissingTensor.
  base::Result<void> encodeDecoderLayerRange(platform::compute::ComputeEncoder& encoder,
                                             int firstLayer, int endLayer, int64_t rows,
                                             int64_t start);
  // One decode step reading its input from argmax slot 0; committed, not waited for. Null
  // when no command buffer or encoder could be made or a tensor is missing.
  std::shared_ptr<platform::compute::CommandBuffer> encodeSingleDecodeStepGPU(int64_t cacheOffset,
                                                                              int64_t recentCount,
                                                                              int writeSlot);

  // ---- Forced aligner and the filters on its word times (forced_aligner*.cc) ----
  // Loads the aligner folder once; returns at once when it is loaded, whatever `faDir`.
  // Takes lock(). Fails (nothing stays loaded): the AlignerError codes of aligner_config.h,
  // the weights reader's errors as they are, kBufferAlloc.
  base::Result<void> ensureForcedAlignerLoaded(const std::string& faDir);
  // Word times of `text` in `samples16k`, in text order, seconds from the start of the given
  // samples. Takes lock(). Never fails: empty when alignment is not possible.
  std::vector<AlignedWordItem> alignWords(std::span<const float> samples16k,
                                          const std::string& text);
  // `text` without trailing words placed as phantoms over near silence. Takes lock().
  std::string filterPhantomTailWords(std::span<const float> samples16k, const std::string& text);
  // A cut at a word boundary with a pause inside [minSec, maxSec], or nothing. Takes lock().
  std::optional<WordAlignedSplit> findWordAlignedSplit(std::span<const float> samples16k,
                                                       const std::string& text, double minSec,
                                                       double maxSec);
  // Binds faWeightsBuffer at the named aligner tensor's offset. Fails: kMissingTensor.
  base::Result<void> bindFATensor(platform::compute::ComputeEncoder& encoder,
                                  const std::string& name, uint32_t index) const;
  AlignerSizes forcedAlignerSizes() const;  // caller holds lock()
  // What the last alignWords did: whether it reused the mel of the last input, and its
  // sequence and timestamp counts (0 when it stopped before the passes). Caller holds lock().
  struct AlignmentReport {
    bool ran = false;
    bool melReused = false;
    int64_t sequenceLength = 0;
    int64_t timestamps = 0;
  };
  AlignmentReport lastAlignmentReport() const { return lastAlignment_; }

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
  AlignerSizes faSizes_;

  std::vector<int32_t> embedRowMap_;
  std::vector<int32_t> activeIds_;
  IdToByteString idToByteString_;
  std::map<std::string, int32_t> byteStringToId_;
  std::map<std::string, int32_t> activeByteStringToId_;
  std::vector<float> extraHangulWeights_;

  // Mel front-end tables and the encoder position table: made by the mel front end.
  std::vector<float> dftCosT_, dftSinT_, melFiltersT_;
  BufferPtr posEmbBuffer_;
  // Load step: the tables above. Fails: kBufferAlloc.
  base::Result<void> buildFrontEndTables();
  std::shared_ptr<EncoderDispatchCounter> encoderDispatchCounter_ =
      std::make_shared<EncoderDispatchCounter>();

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
  uint64_t lastMelSampleHash_ = 0;  // content of the last mel input (mel_fingerprint.h)
  AlignmentReport lastAlignment_;
  friend class ForcedAlignerPasses;  // encodes the aligner's GPU work on these buffers

  std::function<void(std::string_view)> log_;  // the engine's diagnostic lines
  std::mutex lock_;
};

}  // namespace engine
