// The engine's GPU buffers, made once at their maxima (the large model's widths, 16 chunks,
// 240 audio rows, 512 positions) whatever the model size, so no pass allocates.
// Not thread-safe: the engine's lock guards their contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/model/model_constants.h"
#include "platform/compute/buffer.h"

namespace engine {

using BufferPtr = std::shared_ptr<platform::compute::Buffer>;

inline constexpr int64_t kMaxChunks = 16;
inline constexpr int64_t kMaxAudioTokens = 240;
inline constexpr int64_t kMaxSeqLen = 512;

struct EngineBuffers {
  // Audio encoder work (fp16).
  BufferPtr melChunkBuf, conv1Buf, conv2Buf, conv3Buf, convFlatBuf, convOutBuf;
  BufferPtr encHiddenBuf, encNormBuf, encQBuf, encKBuf, encVBuf, encAttnOutBuf, encFfnBuf;
  BufferPtr audioFeatsBuf;
  // Encoder cache contents.
  BufferPtr cachedConvOutBuf, cachedAudioFeatsBuf;
  // Decoder work (fp16).
  BufferPtr decHiddenBuf, decNormBuf, decQKVBuf, decQOutBuf, decAttnOutBuf, decGateUpBuf;
  BufferPtr decSwiGLUBuf, decLastNormBuf, decLogitsBuf;
  // Token ids, output vocabulary tables and argmax slots.
  BufferPtr tokenIdsBuf, activeIdsBuf, extraHangulWBuf, extraHangulIdsBuf, recentTokenIdsBuf;
  BufferPtr argmaxOutBuf;
  BufferPtr embedRowMapBuf;
  // Forced aligner work.
  BufferPtr faTsNormBuf, faTsLogitsBuf;
  // Key/value caches, one buffer a decoder layer.
  std::vector<BufferPtr> kCacheBufs, vCacheBufs;
  std::vector<BufferPtr> kCacheQ8Bufs, vCacheQ8Bufs, kScaleBufs, vScaleBufs;
  BufferPtr dummyZeroBuf;  // 256 zero bytes where a kernel takes a bias a weight lacks
};

// What the content buffers are made from.
struct EngineBufferContents {
  std::span<const int32_t> activeIds;
  std::span<const float> extraHangulWeights;  // may be empty
  std::span<const int32_t> embedRowMap;       // kVocabSize entries
};

// Makes every buffer at the sizes of the engine's size table, zeroed, and fills the content
// buffers (active ids, extra Hangul rows as fp16 and their ids, the row map).
// Fails: kBufferAlloc (-8) naming the first buffer that could not be made.
base::Result<EngineBuffers> makeEngineBuffers(const EngineBufferContents& contents);

// Bytes of the logits buffer: 96 rows of fp16 for max(active ids, 25728) columns.
size_t logitsBufferBytes(size_t activeCount);

}  // namespace engine
