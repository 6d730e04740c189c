/*
 * Sizes and allocates the engine's buffers, then fills those whose contents are known up front.
 * makeEngineBuffers passes each size through one Allocator, which holds on to the first error, so
 * a single check after the last request covers them all. Only after that check are ids, weights
 * and the row map copied in, because a failed request leaves its buffer pointer null. Most sizes
 * are products of the maxima below and a byte width per element.
 */
#include "engine/model/engine_buffers.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "engine/model/asr_errors.h"
#include "platform/compute/half.h"

namespace engine {
namespace {

using platform::compute::Buffer;

constexpr size_t kHalf = 2;
constexpr size_t kId = 4;
constexpr size_t kMaxEncDim = 1024;
constexpr size_t kMaxEncFfn = 4096;
constexpr size_t kMaxDecDim = 2048;
constexpr size_t kMaxDecFfn = 6144;
constexpr size_t kQkvWidth = 4096;
constexpr size_t kMelBins = 128;
constexpr size_t kMelFrames = 100;
constexpr size_t kConvChannels = 480;
constexpr size_t kChunkRows = 13;
constexpr size_t kHeadRows = 96;  // rows the output head scores at most in one pass
constexpr size_t kMinLogitColumns = 25728;
constexpr size_t kExtraHangulMinValues = 128;
constexpr size_t kRecentIds = 64;
constexpr size_t kArgmaxSlots = 256;
constexpr size_t kDummyZeroBytes = 256;
constexpr size_t kAlignerNormBytes = 262144;
constexpr size_t kAlignerClasses = 5000;
constexpr size_t kAlignerRows = 64;
// Counts the values one layer caches for keys or for values. At one byte per value it is also the
// size of a Q8 buffer; the fp16 buffers multiply it by kHalf.
constexpr size_t kCacheRowBytes = kMaxSeqLen * kDecoderKvHeads * kDecoderHeadDim;
constexpr size_t kScaleBytesPerPosition = 16;

constexpr size_t chunks = kMaxChunks;
constexpr size_t seq = kMaxSeqLen;
constexpr size_t audio = kMaxAudioTokens;

class Allocator {
 public:
  // Makes one zeroed buffer, remembering the first failure.
  void make(BufferPtr& out, std::string_view name, size_t bytes) {
    // After a failure later calls do nothing, so the error names the first buffer that failed and
    // not a later one.
    if (failed_) return;
    auto buffer = Buffer::allocate(bytes);
    if (!buffer) {
      failed_ = asrError(AsrError::kBufferAlloc, name);
      return;
    }
    out = std::move(*buffer);
  }
  void makeList(std::vector<BufferPtr>& out, std::string_view name, size_t bytes) {
    out.resize(kDecoderLayers);
    for (int layer = 0; layer < kDecoderLayers; ++layer) {
      make(out[layer], std::string(name) + "[" + std::to_string(layer) + "]", bytes);
    }
  }
  const std::optional<base::Error>& failure() const { return failed_; }

 private:
  std::optional<base::Error> failed_;
};

}  // namespace

// The column count has a floor of 25728: 10000 active ids still give 25728 * 96 * 2 = 4939776
// bytes, while 30000 ids give 30000 * 192 = 5760000.
size_t logitsBufferBytes(size_t activeCount) {
  return std::max(activeCount, kMinLogitColumns) * kHeadRows * kHalf;
}

base::Result<EngineBuffers> makeEngineBuffers(const EngineBufferContents& contents) {
  EngineBuffers b;
  Allocator a;
  a.make(b.melChunkBuf, "melChunkBuf", chunks * kMelBins * kMelFrames * kHalf);
  // Each convolution halves both axes of the 128 by 100 mel chunk, rounding up: 64 by 50, 32 by
  // 25, then 16 by 13. The last 13 is the chunk's row count.
  a.make(b.conv1Buf, "conv1Buf", chunks * kConvChannels * 64 * 50 * kHalf);
  a.make(b.conv2Buf, "conv2Buf", chunks * kConvChannels * 32 * 25 * kHalf);
  a.make(b.conv3Buf, "conv3Buf", chunks * kConvChannels * 16 * kChunkRows * kHalf);
  a.make(b.convFlatBuf, "convFlatBuf", chunks * kConvChannels * 16 * kChunkRows * kHalf);
  a.make(b.convOutBuf, "convOutBuf", chunks * kChunkRows * kMaxEncDim * kHalf);
  a.make(b.cachedConvOutBuf, "cachedConvOutBuf", chunks * kChunkRows * kMaxEncDim * kHalf);
  // The pairs hold pointers to the struct's members, so make fills b itself and not a copy.
  for (auto [buffer, name] : {std::pair{&b.encHiddenBuf, "encHiddenBuf"},
                              {&b.encNormBuf, "encNormBuf"},
                              {&b.encQBuf, "encQBuf"},
                              {&b.encKBuf, "encKBuf"},
                              {&b.encVBuf, "encVBuf"},
                              {&b.encAttnOutBuf, "encAttnOutBuf"}}) {
    a.make(*buffer, name, audio * kMaxEncDim * kHalf);
  }
  a.make(b.encFfnBuf, "encFfnBuf", audio * kMaxEncFfn * kHalf);
  a.make(b.audioFeatsBuf, "audioFeatsBuf", audio * kMaxDecDim * kHalf);
  a.make(b.cachedAudioFeatsBuf, "cachedAudioFeatsBuf", audio * kMaxDecDim * kHalf);
  for (auto [buffer, name] : {std::pair{&b.decHiddenBuf, "decHiddenBuf"},
                              {&b.decNormBuf, "decNormBuf"},
                              {&b.decQOutBuf, "decQOutBuf"},
                              {&b.decAttnOutBuf, "decAttnOutBuf"}}) {
    a.make(*buffer, name, seq * kMaxDecDim * kHalf);
  }
  a.make(b.decQKVBuf, "decQKVBuf", seq * kQkvWidth * kHalf);
  // Two feed-forward widths per position, 12288 values, against the single width of decSwiGLUBuf.
  a.make(b.decGateUpBuf, "decGateUpBuf", seq * 2 * kMaxDecFfn * kHalf);
  a.make(b.decSwiGLUBuf, "decSwiGLUBuf", seq * kMaxDecFfn * kHalf);
  a.make(b.decLastNormBuf, "decLastNormBuf", kHeadRows * kMaxDecDim * kHalf);
  a.make(b.decLogitsBuf, "decLogitsBuf", logitsBufferBytes(contents.activeIds.size()));
  a.make(b.tokenIdsBuf, "tokenIdsBuf", seq * kId);
  a.make(b.activeIdsBuf, "activeIdsBuf", contents.activeIds.size() * kId);
  // The floor of 128 values keeps this buffer at 256 bytes when no weights are given.
  a.make(b.extraHangulWBuf, "extraHangulWBuf",
         kHalf * std::max(contents.extraHangulWeights.size(), kExtraHangulMinValues));
  a.make(b.extraHangulIdsBuf, "extraHangulIdsBuf", kExtraHangulIds.size() * kId);
  a.make(b.recentTokenIdsBuf, "recentTokenIdsBuf", kRecentIds * kId);
  a.make(b.argmaxOutBuf, "argmaxOutBuf", kArgmaxSlots * kId);
  a.make(b.embedRowMapBuf, "embedRowMapBuf", contents.embedRowMap.size() * kId);
  a.make(b.faTsNormBuf, "faTsNormBuf", kAlignerNormBytes);
  a.make(b.faTsLogitsBuf, "faTsLogitsBuf", kAlignerClasses * kAlignerRows * 4);
  a.makeList(b.kCacheBufs, "kCacheBufs", kCacheRowBytes * kHalf);
  a.makeList(b.vCacheBufs, "vCacheBufs", kCacheRowBytes * kHalf);
  a.makeList(b.kCacheQ8Bufs, "kCacheQ8Bufs", kCacheRowBytes);
  a.makeList(b.vCacheQ8Bufs, "vCacheQ8Bufs", kCacheRowBytes);
  a.makeList(b.kScaleBufs, "kScaleBufs", seq * kScaleBytesPerPosition);
  a.makeList(b.vScaleBufs, "vScaleBufs", seq * kScaleBytesPerPosition);
  a.make(b.dummyZeroBuf, "dummyZeroBuf", kDummyZeroBytes);
  if (a.failure()) return std::unexpected(*a.failure());

  // Without ids the span's data pointer may be null, which memcpy must not be given even for zero
  // bytes.
  if (!contents.activeIds.empty()) {
    std::memcpy(b.activeIdsBuf->contents(), contents.activeIds.data(),
                contents.activeIds.size_bytes());
  }
  std::memcpy(b.extraHangulIdsBuf->contents(), kExtraHangulIds.data(),
              kExtraHangulIds.size() * kId);
  std::memcpy(b.embedRowMapBuf->contents(), contents.embedRowMap.data(),
              contents.embedRowMap.size_bytes());
  // Converts exactly as many values as were given; the rest of a buffer held at its 128-value
  // floor stays zero.
  platform::compute::floats_to_halves(
      contents.extraHangulWeights, std::span(b.extraHangulWBuf->as<platform::compute::half_bits>(),
                                             contents.extraHangulWeights.size()));
  return b;
}

}  // namespace engine
