// The audio encoder on the compute layer: three strided convolutions per chunk, the projection
// of their flattened rows, the position add that packs the valid rows, the transformer layers
// with windowed attention and the two-layer projector. Leading chunks whose mel key matches the
// cache skip the convolutions; leading complete windows skip the whole transformer.
#include <cstring>
#include <string>
#include <vector>

#include "engine/model/asr_errors.h"
#include "engine/model/audio_tower_encoder.h"
#include "engine/model/encoder_caches.h"
#include "engine/model/qwen_on_device_asr.h"

namespace engine {
namespace {

namespace compute = platform::compute;

constexpr uint64_t kHalf = 2;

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
      names.push_back(audioTowerLayerName(i, norm) + ".weight");
      names.push_back(audioTowerLayerName(i, norm) + ".bias");
    }
    for (const char* product : kLayerProducts) quantized(audioTowerLayerName(i, product), true);
  }
  names.push_back("audio_tower.ln_post.weight");
  names.push_back("audio_tower.ln_post.bias");
  quantized("audio_tower.proj1", true);
  quantized("audio_tower.proj2", true);
  return names;
}

// The tower over the recognition model's weights; each dispatch is tallied in `counts`.
AudioTowerEncoder makeTower(const QwenOnDeviceASR& engine, compute::ComputeEncoder& encoder,
                            EncoderDispatchCounts& counts) {
  const ModelGeometry& geometry = engine.geometry();
  const AudioTowerSizes sizes{.width = uint32_t(geometry.encDim),
                              .ffn = uint32_t(geometry.encFfn),
                              .heads = uint32_t(geometry.encHeads),
                              .outWidth = uint32_t(geometry.decDim),
                              .bits = engine.quant().encBits,
                              .groupSize = engine.quant().encGroupSize,
                              .small = engine.is06B()};
  // Names were checked before encoding began, so a failed lookup cannot happen here.
  auto bind = [&engine, &encoder](const std::string& name, uint32_t index) {
    return engine.bindTensor(encoder, name, index);
  };
  return AudioTowerEncoder(encoder, engine.pipelines(), engine.buffers(), sizes,
                           {.bind = bind, .positions = engine.posEmbBuffer(), .counts = &counts});
}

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
  AudioTowerEncoder pass = makeTower(*this, *firstEncoder, firstCounts);
  const auto h = uint32_t(c - k);
  const auto rows = uint32_t(a - g);
  if (h > 0) {
    pass.convolutions(h, size_t(k) * kMelChunkBytes, size_t(k) * convSlotBytes);
    firstCounts.convChunks = h;
  }
  pass.addPositions(size_t(h0), validLengths.subspan(size_t(h0)));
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
  AudioTowerEncoder tail = makeTower(*this, *secondEncoder, secondCounts);
  for (int64_t i = splitLayer; i < geometry_.encLayers; ++i) tail.layer(i, rows);
  tail.output(rows, size_t(g) * featRowBytes);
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
