// The audio encoder on the compute layer: three strided convolutions per chunk, the projection
// of their flattened rows, the position add that packs the valid rows, the transformer layers
// with windowed attention and the two-layer projector. Leading chunks whose mel key matches the
// cache skip the convolutions; leading complete windows skip the whole transformer.
#include <cstring>
#include <string>
#include <vector>

#include "engine/model/asr_errors.h"
#include "engine/model/encoder_caches.h"
#include "engine/model/quantized_product.h"
#include "engine/model/qwen_on_device_asr.h"

namespace engine {
namespace {

namespace compute = platform::compute;
using compute::KernelId;
using compute::ProductMode;
using compute::Size3;

constexpr uint64_t kHalf = 2;
// Convolution shapes per chunk: mel 128 x 100 -> 64 x 50 -> 32 x 25 -> 16 x 13.
constexpr uint32_t kMelH = 128, kMelW = 100;
constexpr uint32_t kConv1H = 64, kConv1W = 50;
constexpr uint32_t kConv2H = 32, kConv2W = 25;
constexpr uint32_t kConv3H = 16, kConv3W = 13;
constexpr uint32_t kConvTile = 32;
constexpr Size3 kConvThreads{32, 4, 1};
constexpr Size3 kRowGroupThreads{256, 1, 1};
constexpr Size3 kNormThreads{32, 1, 1};
constexpr Size3 kSdpaThreads{32, 1, 1};

constexpr uint32_t ceilDiv(uint64_t a, uint64_t b) {
  return uint32_t((a + b - 1) / b);
}

std::string layerName(int64_t layer, const char* suffix) {
  return "audio_tower.layers." + std::to_string(layer) + suffix;
}

const char* const kLayerNorms[] = {".self_attn_layer_norm", ".final_layer_norm"};
const char* const kLayerProducts[] = {".self_attn.q_proj",
                                      ".self_attn.k_proj",
                                      ".self_attn.v_proj",
                                      ".self_attn.out_proj",
                                      ".fc1",
                                      ".fc2"};

// Every tensor name the pass binds, so a missing one stops it before any work is committed.
std::vector<std::string> requiredTensors(int64_t layers) {
  std::vector<std::string> names;
  for (int i = 1; i <= 3; ++i) {
    std::string conv = "audio_tower.conv2d" + std::to_string(i);
    names.push_back(conv + ".weight");
    names.push_back(conv + ".bias");
  }
  auto quantized = [&](const std::string& name, bool bias) {
    for (const char* part : {".weight", ".scales", ".biases"}) names.push_back(name + part);
    if (bias) names.push_back(name + ".bias");
  };
  quantized("audio_tower.conv_out", false);
  for (int64_t i = 0; i < layers; ++i) {
    for (const char* norm : kLayerNorms) {
      names.push_back(layerName(i, norm) + ".weight");
      names.push_back(layerName(i, norm) + ".bias");
    }
    for (const char* product : kLayerProducts) quantized(layerName(i, product), true);
  }
  names.push_back("audio_tower.ln_post.weight");
  names.push_back("audio_tower.ln_post.bias");
  quantized("audio_tower.proj1", true);
  quantized("audio_tower.proj2", true);
  return names;
}

// Encodes the kernels of one command buffer and tallies them.
class PassEncoder {
 public:
  PassEncoder(const QwenOnDeviceASR& engine, compute::ComputeEncoder& encoder,
              EncoderDispatchCounts& counts)
      : engine_(engine),
        p_(engine.pipelines()),
        b_(engine.buffers()),
        enc_(encoder),
        counts_(counts),
        width_(uint32_t(engine.geometry().encDim)),
        bits_(engine.quant().encBits),
        group_(engine.quant().encGroupSize) {}

  void conv(const BufferPtr& in, size_t inOffset, const char* weights, const BufferPtr& out,
            compute::ConvRecord record) {
    enc_.set_pipeline(p_.pConv2d);
    enc_.set_buffer(in, inOffset, compute::conv2d_binding::kIn);
    bind(std::string(weights) + ".weight", compute::conv2d_binding::kWeight);
    bind(std::string(weights) + ".bias", compute::conv2d_binding::kBias);
    enc_.set_buffer(out, 0, compute::conv2d_binding::kOut);
    enc_.set_value(record, compute::conv2d_binding::kRecord);
    dispatchGroups(p_.pConv2d,
                   {record.out_ch / kConvTile,
                    ceilDiv(uint64_t(record.chunks) * record.out_h * record.out_w, kConvTile), 1},
                   kConvThreads);
  }

  void flatten(uint32_t chunks) {
    enc_.set_pipeline(p_.pConvFlatten);
    enc_.set_buffer(b_.conv3Buf, 0, compute::flatten_binding::kIn);
    enc_.set_buffer(b_.convFlatBuf, 0, compute::flatten_binding::kOut);
    enc_.set_value(chunks, compute::flatten_binding::kChunks);
    dispatchThreads(p_.pConvFlatten, {compute::kConvFlatWidth, chunks * kConvThreadsRows(), 1},
                    kRowGroupThreads);
  }

  void addPositions(size_t firstChunk, const std::vector<uint32_t>& lengths,
                    const std::vector<uint32_t>& offsets) {
    const auto& pipeline = engine_.is06B() ? p_.pAddPosStrip896 : p_.pAddPosStrip;
    auto chunks = uint32_t(lengths.size());
    enc_.set_pipeline(pipeline);
    enc_.set_buffer(b_.convOutBuf, firstChunk * kConvThreadsRows() * width_ * kHalf,
                    compute::add_pos_binding::kConvRows);
    enc_.set_buffer(engine_.posEmbBuffer(), 0, compute::add_pos_binding::kPositions);
    enc_.set_bytes(lengths.data(), lengths.size() * sizeof(uint32_t),
                   compute::add_pos_binding::kLengths);
    enc_.set_bytes(offsets.data(), offsets.size() * sizeof(uint32_t),
                   compute::add_pos_binding::kOffsets);
    enc_.set_buffer(b_.encHiddenBuf, 0, compute::add_pos_binding::kOut);
    enc_.set_value(chunks, compute::add_pos_binding::kChunks);
    dispatchThreads(pipeline, {width_, kConvThreadsRows(), chunks}, kRowGroupThreads);
  }

  void layerNorm(const BufferPtr& in, const std::string& weights, const BufferPtr& out,
                 uint32_t rows) {
    const auto& pipeline = engine_.is06B() ? p_.pLayerNorm896 : p_.pLayerNorm1024;
    enc_.set_pipeline(pipeline);
    enc_.set_buffer(in, 0, compute::layer_norm_binding::kIn);
    bind(weights + ".weight", compute::layer_norm_binding::kWeight);
    bind(weights + ".bias", compute::layer_norm_binding::kBias);
    enc_.set_buffer(out, 0, compute::layer_norm_binding::kOut);
    enc_.set_value(rows, compute::layer_norm_binding::kRows);
    dispatchGroups(pipeline, {1, rows, 1}, kNormThreads);
  }

  // out (rows x n) = in (rows x k) x weight^T; `vectorAllowed` lets a single row take gemv.
  void product(const std::string& name, const BufferPtr& in, const BufferPtr& out, size_t outOffset,
               uint32_t k, uint32_t n, uint32_t rows, bool bias, ProductMode mode,
               bool vectorAllowed = true) {
    auto kernel = encodeQuantizedProduct(
        enc_, p_, b_.dummyZeroBuf,
        {name, in, 0, out, outOffset, k, n, rows, bits_, group_, bias, mode, vectorAllowed},
        [this](const std::string& tensor, uint32_t index) {
          return engine_.bindTensor(enc_, tensor, index);
        });
    if (kernel) ++counts_.dispatches[size_t(*kernel)];
  }

  void attention(uint32_t rows) {
    const auto& pipeline = engine_.is06B() ? p_.pEncoderSDPA896 : p_.pEncoderSDPA;
    enc_.set_pipeline(pipeline);
    enc_.set_buffer(b_.encQBuf, 0, compute::encoder_sdpa_binding::kQ);
    enc_.set_buffer(b_.encKBuf, 0, compute::encoder_sdpa_binding::kK);
    enc_.set_buffer(b_.encVBuf, 0, compute::encoder_sdpa_binding::kV);
    enc_.set_buffer(b_.encAttnOutBuf, 0, compute::encoder_sdpa_binding::kOut);
    enc_.set_value(rows, compute::encoder_sdpa_binding::kRows);
    enc_.set_value(uint32_t(kWindowRows), compute::encoder_sdpa_binding::kWindow);
    dispatchGroups(pipeline, {1, uint32_t(engine_.geometry().encHeads), rows}, kSdpaThreads);
  }

  void layer(int64_t i, uint32_t rows) {
    const uint32_t w = width_, ffn = uint32_t(engine_.geometry().encFfn);
    layerNorm(b_.encHiddenBuf, layerName(i, ".self_attn_layer_norm"), b_.encNormBuf, rows);
    product(layerName(i, ".self_attn.q_proj"), b_.encNormBuf, b_.encQBuf, 0, w, w, rows, true,
            ProductMode::kStore);
    product(layerName(i, ".self_attn.k_proj"), b_.encNormBuf, b_.encKBuf, 0, w, w, rows, true,
            ProductMode::kStore);
    product(layerName(i, ".self_attn.v_proj"), b_.encNormBuf, b_.encVBuf, 0, w, w, rows, true,
            ProductMode::kStore);
    attention(rows);
    product(layerName(i, ".self_attn.out_proj"), b_.encAttnOutBuf, b_.encHiddenBuf, 0, w, w, rows,
            true, ProductMode::kAddToOut);
    layerNorm(b_.encHiddenBuf, layerName(i, ".final_layer_norm"), b_.encNormBuf, rows);
    product(layerName(i, ".fc1"), b_.encNormBuf, b_.encFfnBuf, 0, w, ffn, rows, true,
            ProductMode::kGeluAfterBias);
    product(layerName(i, ".fc2"), b_.encFfnBuf, b_.encHiddenBuf, 0, ffn, w, rows, true,
            ProductMode::kAddToOut);
  }

  uint32_t width() const { return width_; }

 private:
  static constexpr uint32_t kConvThreadsRows() { return compute::kConvRowsPerChunk; }

  // Names were checked before encoding began, so a failed lookup cannot happen here.
  void bind(const std::string& name, uint32_t index) {
    (void)engine_.bindTensor(enc_, name, index);
  }

  void dispatchGroups(const compute::Pipeline& pipeline, Size3 groups, Size3 threads) {
    enc_.dispatch_threadgroups(groups, threads);
    ++counts_.dispatches[size_t(pipeline.kernel())];
  }
  void dispatchThreads(const compute::Pipeline& pipeline, Size3 grid, Size3 threads) {
    enc_.dispatch_threads(grid, threads);
    ++counts_.dispatches[size_t(pipeline.kernel())];
  }

  const QwenOnDeviceASR& engine_;
  const EnginePipelines& p_;
  const EngineBuffers& b_;
  compute::ComputeEncoder& enc_;
  EncoderDispatchCounts& counts_;
  uint32_t width_, bits_, group_;
};

base::Result<void> checkLayout(int64_t chunks, std::span<const int32_t> lengths, int64_t total) {
  if (chunks < 1 || chunks > kMaxChunks || int64_t(lengths.size()) != chunks)
    return std::unexpected(encoderError(
        EncoderError::kBadChunkLayout,
        "chunks " + std::to_string(chunks) + ", lengths " + std::to_string(lengths.size())));
  int64_t sum = 0;
  for (int32_t length : lengths) {
    if (length < 1 || length > kRowsPerChunk)
      return std::unexpected(
          encoderError(EncoderError::kBadChunkLayout, "length " + std::to_string(length)));
    sum += length;
  }
  if (sum != total || total > kMaxAudioTokens)
    return std::unexpected(
        encoderError(EncoderError::kBadChunkLayout,
                     "total " + std::to_string(total) + " of rows " + std::to_string(sum)));
  return base::ok();
}

void cpuCopy(const BufferPtr& from, const BufferPtr& to, size_t offset, size_t bytes) {
  if (bytes > 0) std::memcpy(to->as<uint8_t>() + offset, from->as<uint8_t>() + offset, bytes);
}

// Adds the tally to the counter once the buffer has run on the queue.
void commitCounted(compute::CommandBuffer& commands, const EncoderDispatchCounts& counts,
                   const std::shared_ptr<EncoderDispatchCounter>& counter) {
  commands.add_completed_handler([counter, counts](const compute::CommandBuffer& done) {
    counter->add(counts, done.status() == compute::CommandBufferStatus::kCompleted);
  });
  commands.commit();
}

}  // namespace

base::Result<void> QwenOnDeviceASR::encodeAudioTowerGPU(int64_t numChunks,
                                                        std::span<const int32_t> validLengths,
                                                        int64_t totalTokens) {
  if (auto ok = checkLayout(numChunks, validLengths, totalTokens); !ok) return ok;
  for (const std::string& name : requiredTensors(geometry_.encLayers)) {
    if (!tensors_.contains(name)) return std::unexpected(asrError(AsrError::kMissingTensor, name));
  }
  // The CPU copies and the hashing below read buffers the GPU may still be writing.
  commandQueue_->wait_until_idle();
  if (encoderDispatchCounter_->takeFailure()) {
    // An earlier pass failed on the queue: what the cache buffers hold is unknown.
    cachedConvChunkCount_ = 0;
    cachedFullWindowCount_ = 0;
  }

  const int64_t c = numChunks, a = totalTokens;
  const size_t w = size_t(geometry_.encDim), dec = size_t(geometry_.decDim);
  const size_t convSlotBytes = kRowsPerChunk * w * kHalf, featRowBytes = dec * kHalf;
  std::vector<uint64_t> keys(static_cast<size_t>(c));
  for (int64_t i = 0; i < c; ++i) {
    keys[size_t(i)] = fnv1a64(std::span(
        buffers_.melChunkBuf->as<const uint8_t>() + i * kMelChunkBytes, size_t(kMelChunkBytes)));
  }
  const EncoderReusePlan plan = planEncoderReuse(
      keys, validLengths, a,
      {cachedChunkHashes_, cachedChunkValidLens_, cachedConvChunkCount_, cachedFullWindowCount_});
  const int64_t k = plan.matchedChunks, g = plan.reusedRows, h0 = plan.firstLayerChunk;

  if (plan.fullHit) {
    cpuCopy(buffers_.cachedAudioFeatsBuf, buffers_.audioFeatsBuf, 0, size_t(g) * featRowBytes);
    return base::ok();
  }
  if (plan.nothingToRun) return base::ok();
  cpuCopy(buffers_.cachedAudioFeatsBuf, buffers_.audioFeatsBuf, 0, size_t(g) * featRowBytes);
  if (h0 < k) {
    cpuCopy(buffers_.cachedConvOutBuf, buffers_.convOutBuf, size_t(h0) * convSlotBytes,
            size_t(k - h0) * convSlotBytes);
  }

  // ---- First command buffer: convolutions, packing, the first half of the layers ----
  auto first = commandQueue_->make_command_buffer();
  auto firstEncoder = first ? first->make_compute_encoder() : nullptr;
  if (!firstEncoder) return std::unexpected(encoderError(EncoderError::kNoCommandBuffer));
  EncoderDispatchCounts firstCounts;
  firstCounts.commandBuffers = 1;
  PassEncoder pass(*this, *firstEncoder, firstCounts);
  const auto h = uint32_t(c - k);
  const auto rows = uint32_t(a - g);
  if (h > 0) {
    constexpr uint32_t ch = compute::kConvChannels;
    pass.conv(buffers_.melChunkBuf, size_t(k) * kMelChunkBytes, "audio_tower.conv2d1",
              buffers_.conv1Buf, {h, kMelH, kMelW, 1, kConv1H, kConv1W, ch});
    pass.conv(buffers_.conv1Buf, 0, "audio_tower.conv2d2", buffers_.conv2Buf,
              {h, kConv1H, kConv1W, ch, kConv2H, kConv2W, ch});
    pass.conv(buffers_.conv2Buf, 0, "audio_tower.conv2d3", buffers_.conv3Buf,
              {h, kConv2H, kConv2W, ch, kConv3H, kConv3W, ch});
    pass.flatten(h);
    pass.product("audio_tower.conv_out", buffers_.convFlatBuf, buffers_.convOutBuf,
                 size_t(k) * convSlotBytes, compute::kConvFlatWidth, uint32_t(w),
                 uint32_t(kRowsPerChunk) * h, false, ProductMode::kStore, false);
    firstCounts.convChunks = h;
  }
  std::vector<uint32_t> lengths, offsets;
  uint32_t running = 0;
  for (int64_t i = h0; i < c; ++i) {
    lengths.push_back(uint32_t(validLengths[size_t(i)]));
    offsets.push_back(running);
    running += uint32_t(validLengths[size_t(i)]);
  }
  pass.addPositions(size_t(h0), lengths, offsets);
  firstCounts.transformerRows = rows;
  const int64_t splitLayer = geometry_.encLayers / 2;
  for (int64_t i = 0; i < splitLayer; ++i) pass.layer(i, rows);
  firstEncoder->end_encoding();
  if (h > 0) {
    auto blit = first->make_blit_encoder();
    if (!blit) return std::unexpected(encoderError(EncoderError::kNoCommandBuffer));
    blit->copy(buffers_.convOutBuf, size_t(k) * convSlotBytes, buffers_.cachedConvOutBuf,
               size_t(k) * convSlotBytes, size_t(h) * convSlotBytes);
    blit->end_encoding();
    ++firstCounts.blits;
  }
  commitCounted(*first, firstCounts, encoderDispatchCounter_);

  // From here the cached conv rows of chunks k.. may be overwritten: until the pass is done the
  // cache claims only the chunks that matched.
  cachedConvChunkCount_ = std::min(cachedConvChunkCount_, k);

  // ---- Second command buffer: the remaining layers and the output projector ----
  auto second = commandQueue_->make_command_buffer();
  auto secondEncoder = second ? second->make_compute_encoder() : nullptr;
  if (!secondEncoder) return std::unexpected(encoderError(EncoderError::kNoCommandBuffer));
  EncoderDispatchCounts secondCounts;
  secondCounts.commandBuffers = 1;
  PassEncoder tail(*this, *secondEncoder, secondCounts);
  for (int64_t i = splitLayer; i < geometry_.encLayers; ++i) tail.layer(i, rows);
  tail.layerNorm(buffers_.encHiddenBuf, "audio_tower.ln_post", buffers_.encNormBuf, rows);
  tail.product("audio_tower.proj1", buffers_.encNormBuf, buffers_.encHiddenBuf, 0, uint32_t(w),
               uint32_t(w), rows, true, ProductMode::kGeluAfterBias);
  tail.product("audio_tower.proj2", buffers_.encHiddenBuf, buffers_.audioFeatsBuf,
               size_t(g) * featRowBytes, uint32_t(w), uint32_t(dec), rows, true,
               ProductMode::kStore);
  secondEncoder->end_encoding();
  const int64_t b = plan.newFullWindows;
  if (b > plan.reusedWindows) {
    auto blit = second->make_blit_encoder();
    if (!blit) return std::unexpected(encoderError(EncoderError::kNoCommandBuffer));
    size_t from = size_t(g) * featRowBytes;
    blit->copy(buffers_.audioFeatsBuf, from, buffers_.cachedAudioFeatsBuf, from,
               size_t(kWindowRows * b) * featRowBytes - from);
    blit->end_encoding();
    ++secondCounts.blits;
  }
  commitCounted(*second, secondCounts, encoderDispatchCounter_);

  for (int64_t i = 0; i < c; ++i) {
    cachedChunkHashes_[size_t(i)] = keys[size_t(i)];
    cachedChunkValidLens_[size_t(i)] = validLengths[size_t(i)];
  }
  cachedConvChunkCount_ = c;
  cachedFullWindowCount_ = b;
  return base::ok();
}

}  // namespace engine
