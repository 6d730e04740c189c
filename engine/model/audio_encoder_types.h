// Values the mel front end and the audio encoder hand between their stages, the errors of those
// passes, and the tally of kernels that the encoder's command buffers ran.
// Thread-safety: the value types are plain data; EncoderDispatchCounter is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/compute/kernel_ids.h"

namespace engine {

// Frames, chunks and rows of the front end.
inline constexpr int64_t kSampleRate = 16000;
inline constexpr int64_t kFftSize = 400;  // 25 ms window
inline constexpr int64_t kHopSize = 160;  // 10 ms hop
inline constexpr int64_t kFftBins = 201;  // kFftSize / 2 + 1
inline constexpr int64_t kMelBands = 128;
inline constexpr int64_t kFramesPerChunk = 100;                          // 1 s
inline constexpr int64_t kMelChunkValues = kMelBands * kFramesPerChunk;  // 12800 fp16
inline constexpr int64_t kMelChunkBytes = kMelChunkValues * 2;           // 25600
inline constexpr int64_t kRowsPerChunk = 13;  // encoder rows of a full chunk (100 -> 13)
inline constexpr int64_t kChunksPerWindow = 8;
inline constexpr int64_t kWindowRows = kRowsPerChunk * kChunksPerWindow;  // 104
inline constexpr int64_t kMinMelSamples = kFftSize / 2 + 1;               // reflection needs 201
inline constexpr int64_t kPreparedMinSamples = 8000;                      // 0.5 s

// What computeChunkedMelIntoBuffer returns: chunk count, encoder rows of each chunk, their sum.
struct ChunkedMel {
  int64_t numChunks = 0;
  std::vector<int32_t> validLengths;
  int64_t totalTokens = 0;
};

// The two windowed transform tables, kFftSize rows (sample) by kFftBins columns (frequency).
struct DftTables {
  std::vector<float> cosT;
  std::vector<float> sinT;
};

// Errors of the front end and the encoder pass (domain "QwenOnDeviceASR").
enum class EncoderError : int {
  kTooFewSamples = -20,    // the mel front end needs kMinMelSamples samples
  kBadChunkLayout = -21,   // chunk count, lengths or total that no mel pass returns
  kNoCommandBuffer = -22,  // the queue gave no command buffer or encoder
};
base::Error encoderError(EncoderError code, std::string_view detail = {});

// What the encoder's command buffers ran, added when each buffer has completed on the queue.
struct EncoderDispatchCounts {
  std::array<int64_t, platform::compute::kKernelCount> dispatches{};  // by KernelId
  int64_t commandBuffers = 0;                                         // completed without error
  int64_t failedCommandBuffers = 0;
  int64_t blits = 0;            // GPU copies into the cache buffers
  int64_t convChunks = 0;       // chunks sent through the convolutions
  int64_t transformerRows = 0;  // rows sent through the layers (per encode, not per layer)

  int64_t of(platform::compute::KernelId id) const { return dispatches[static_cast<size_t>(id)]; }
  int64_t totalDispatches() const;
};

class EncoderDispatchCounter {
 public:
  void add(const EncoderDispatchCounts& counts, bool completed);
  EncoderDispatchCounts snapshot() const;
  void reset();
  // Whether a buffer failed since the last call (the cache may then hold rows it never got).
  bool takeFailure();

 private:
  mutable std::mutex mutex_;
  EncoderDispatchCounts counts_;   // guarded by mutex_
  bool failedSinceCheck_ = false;  // guarded by mutex_
};

// The encoder cache's bookkeeping, for callers that report or test it.
struct EncoderCacheState {
  int64_t convChunkCount = 0;
  int64_t fullWindowCount = 0;
};

}  // namespace engine
