// The text decoder's GPU work: embedding, the 28 layers over the key/value cache, the final
// norm, the output head over the reduced vocabulary and the argmax into the result slots.
#include <string>

#include "engine/model/model_constants.h"
#include "engine/model/quantized_product.h"
#include "engine/model/qwen_on_device_asr.h"
#include "platform/compute/kernel_ids.h"

namespace engine {

namespace compute = platform::compute;
using compute::ComputeEncoder;
using compute::Size3;

namespace {

constexpr uint32_t kHalfBytes = 2;
// Size of one token id, used to turn a start position into a byte offset.
constexpr uint32_t kIdBytes = 4;
constexpr uint32_t kNormThreads = 32;
// The norm-and-rotate dispatch runs one threadgroup for each query, key and value-side head group
// of a row.
constexpr uint32_t kQkvHeadGroups = compute::kDecoderQueryHeads + compute::kDecoderKvHeads;  // 24
constexpr uint32_t kAttentionThreads = 32;
constexpr uint32_t kElementwiseGroup = 256;
constexpr Size3 kArgmaxThreads{32, 8, 1};
constexpr uint32_t kEmbedValuesPerThread = 8;
constexpr uint32_t kPositionLimit = static_cast<uint32_t>(kMaxSeqLen);
constexpr uint32_t kExtraCandidates = static_cast<uint32_t>(kExtraHangulIds.size());
// Layers per prefill command buffer: the GPU starts on the first while the rest are encoded.
constexpr int kLayersPerCommandBuffer = 7;

namespace rope = compute::qkv_rope_binding;
namespace rope8 = compute::qkv_rope_kv8_binding;
namespace sdpa = compute::decoder_sdpa_binding;
namespace sdpa8 = compute::decoder_sdpa_kv8_binding;

// Both cache formats take their inputs in the same slots up to the cache itself; the 8-bit one
// adds the scales and moves what follows.
static_assert(rope::kQkv == rope8::kQkv && rope::kQNorm == rope8::kQNorm &&
              rope::kKNorm == rope8::kKNorm && rope::kStart == rope8::kStart &&
              rope::kRows == rope8::kRows && rope::kQueries == rope8::kQueries &&
              rope::kKCache == rope8::kKCache && rope::kVCache == rope8::kVCache);
static_assert(sdpa::kQueries == sdpa8::kQueries && sdpa::kKCache == sdpa8::kKCache &&
              sdpa::kVCache == sdpa8::kVCache);

std::string layerName(int layer, const char* suffix) {
  return "model.layers." + std::to_string(layer) + suffix;
}

}  // namespace

// The decoder's matrices carry no bias.
static base::Result<void> encodeProduct(const QwenOnDeviceASR& engine, ComputeEncoder& encoder,
                                        const std::string& matrix, const BufferPtr& in,
                                        size_t inOffset, const BufferPtr& out, size_t outOffset,
                                        uint32_t k, uint32_t n, uint32_t m, uint32_t bits,
                                        uint32_t groupSize, compute::ProductMode mode) {
  // k is the input width, n the output width and m the number of rows; the `false` before the mode
  // says there is no bias.
  auto kernel = encodeQuantizedProduct(
      encoder, engine.pipelines(), engine.buffers().dummyZeroBuf,
      {matrix, in, inOffset, out, outOffset, k, n, m, bits, groupSize, false, mode},
      [&](const std::string& name, uint32_t index) {
        return engine.bindTensor(encoder, name, index);
      });
  if (!kernel) return std::unexpected(kernel.error());
  return base::ok();
}

// Output starts at row 0 whatever the input offset, so encodeHead() can norm just the tail of the
// hidden rows and hand on a compact block.
static base::Result<void> encodeRmsNorm(const QwenOnDeviceASR& engine, ComputeEncoder& encoder,
                                        const std::string& weight, const BufferPtr& in,
                                        size_t inOffset, const BufferPtr& out, uint32_t rows) {
  namespace b = compute::rms_norm_binding;
  // The norm kernels are built for a fixed width, so the choice must agree with the model size.
  encoder.set_pipeline(engine.is06B() ? engine.pipelines().pRmsNorm1024
                                      : engine.pipelines().pRmsNorm2048);
  encoder.set_buffer(in, inOffset, b::kIn);
  // Returns before the dispatch, so the kernel isn't run without its weight; the callers then
  // leave the command buffer uncommitted.
  if (auto ok = engine.bindTensor(encoder, weight, b::kWeight); !ok) return ok;
  encoder.set_buffer(out, 0, b::kOut);
  encoder.set_value(rows, b::kRows);
  encoder.dispatch_threadgroups({1, rows, 1}, {kNormThreads, 1, 1});
  return base::ok();
}

// audioStart and audioEnd count rows of this pass, not positions of the prompt. A decode step
// passes 0 and 0, an empty range, so its row comes from the embedding table.
static base::Result<void> encodeEmbedding(const QwenOnDeviceASR& engine, ComputeEncoder& encoder,
                                          const BufferPtr& ids, size_t idsOffset, uint32_t rows,
                                          uint32_t audioStart, uint32_t audioEnd) {
  namespace b = compute::embeds_binding;
  const EngineBuffers& buf = engine.buffers();
  const auto dim = static_cast<uint32_t>(engine.geometry().decDim);
  encoder.set_pipeline(engine.is06B() ? engine.pipelines().pBuildEmbeds1024
                                      : engine.pipelines().pBuildEmbeds);
  // The offset skips ids whose rows are already cached, while the output below still begins at row
  // 0 of decHiddenBuf.
  encoder.set_buffer(ids, idsOffset, b::kIds);
  if (auto ok = engine.bindTensor(encoder, "model.embed_tokens.weight", b::kWeight); !ok) return ok;
  if (auto ok = engine.bindTensor(encoder, "model.embed_tokens.scales", b::kScales); !ok) return ok;
  if (auto ok = engine.bindTensor(encoder, "model.embed_tokens.biases", b::kBiases); !ok) return ok;
  encoder.set_buffer(buf.audioFeatsBuf, 0, b::kAudioRows);
  encoder.set_buffer(buf.decHiddenBuf, 0, b::kOut);
  compute::EmbedRecord record{rows, audioStart, audioEnd, engine.quant().decEmbedBits,
                              engine.quant().decEmbedGroupSize};
  encoder.set_value(record, b::kRecord);
  // Bound for both sizes: a compact table must never be indexed with a raw id.
  encoder.set_buffer(buf.embedRowMapBuf, 0, b::kRowMap);
  // Each thread covers 8 values: a width of 1024 needs 128 threads a row, 2048 needs 256. The
  // group width is capped by the row, so the narrow model uses groups of 128.
  const uint32_t perRow = dim / kEmbedValuesPerThread;
  encoder.dispatch_threads({perRow, rows, 1}, {std::min(perRow, kElementwiseGroup), 1, 1});
  return base::ok();
}

// Norms and rotates the fused q/k/v rows of `layer` into its cache, then attends over the
// cache. `int8Cache` picks the format: its kernels, its slots and the scales it adds.
static base::Result<void> encodeCachedAttention(const QwenOnDeviceASR& engine,
                                                ComputeEncoder& encoder, int layer, bool int8Cache,
                                                uint32_t start, uint32_t rows) {
  const EngineBuffers& buf = engine.buffers();
  const EnginePipelines& pipelines = engine.pipelines();
  const auto i = static_cast<size_t>(layer);
  // Used by both dispatches below, so the kernel that fills the cache and the one that attends
  // over it see the same buffers. The scale slots are ignored for the fp16 format.
  auto bindCache = [&](uint32_t keys, uint32_t values, uint32_t keyScales, uint32_t valueScales) {
    if (int8Cache) {
      encoder.set_buffer(buf.kCacheQ8Bufs[i], 0, keys);
      encoder.set_buffer(buf.vCacheQ8Bufs[i], 0, values);
      encoder.set_buffer(buf.kScaleBufs[i], 0, keyScales);
      encoder.set_buffer(buf.vScaleBufs[i], 0, valueScales);
    } else {
      encoder.set_buffer(buf.kCacheBufs[i], 0, keys);
      encoder.set_buffer(buf.vCacheBufs[i], 0, values);
    }
  };

  // This dispatch must come before the attention one: it stores the new keys and values in the
  // cache and leaves the rotated queries in decQOutBuf, and the attention reads both.
  encoder.set_pipeline(int8Cache ? pipelines.pFusedQKVNormRoPEKV8 : pipelines.pFusedQKVNormRoPE);
  encoder.set_buffer(buf.decQKVBuf, 0, rope::kQkv);
  if (auto ok =
          engine.bindTensor(encoder, layerName(layer, ".self_attn.q_norm.weight"), rope::kQNorm);
      !ok)
    return ok;
  if (auto ok =
          engine.bindTensor(encoder, layerName(layer, ".self_attn.k_norm.weight"), rope::kKNorm);
      !ok)
    return ok;
  // The position of the first row; a step at position 160 passes 160 with a single row.
  encoder.set_value(start, rope::kStart);
  encoder.set_value(rows, rope::kRows);
  encoder.set_buffer(buf.decQOutBuf, 0, rope::kQueries);
  bindCache(rope::kKCache, rope::kVCache, rope8::kKScales, rope8::kVScales);
  // The scales push the limit to another slot in the 8-bit layout, so the index has to follow the
  // format.
  encoder.set_value(kPositionLimit, int8Cache ? rope8::kLimit : rope::kLimit);
  encoder.dispatch_threadgroups({1, kQkvHeadGroups, rows}, {kAttentionThreads, 1, 1});

  encoder.set_pipeline(int8Cache ? pipelines.pDecoderSDPAKV8 : pipelines.pDecoderSDPA);
  encoder.set_buffer(buf.decQOutBuf, 0, sdpa::kQueries);
  bindCache(sdpa::kKCache, sdpa::kVCache, sdpa8::kKScales, sdpa8::kVScales);
  // From here on the slot numbers differ between the formats. The asserts above cover just the
  // queries and the cache, so each of these indices is chosen by int8Cache.
  encoder.set_buffer(buf.decAttnOutBuf, 0, int8Cache ? sdpa8::kOut : sdpa::kOut);
  encoder.set_value(start, int8Cache ? sdpa8::kStart : sdpa::kStart);
  encoder.set_value(rows, int8Cache ? sdpa8::kRows : sdpa::kRows);
  encoder.set_value(kPositionLimit, int8Cache ? sdpa8::kLimit : sdpa::kLimit);
  // One threadgroup for each query head of each row.
  encoder.dispatch_threadgroups({1, compute::kDecoderQueryHeads, rows}, {kAttentionThreads, 1, 1});
  return base::ok();
}

// Final norm, output head and argmax for `rows` hidden rows starting at `firstRow`.
static base::Result<void> encodeHead(const QwenOnDeviceASR& engine, ComputeEncoder& encoder,
                                     uint32_t firstRow, uint32_t rows, uint32_t writeSlot,
                                     uint32_t recentCount) {
  const EngineBuffers& buf = engine.buffers();
  const auto dim = static_cast<uint32_t>(engine.geometry().decDim);
  // The head scores active ids only, so a logit's index is a place in that list, not a token id;
  // activeIdsBuf is bound to the argmax to map it back.
  const auto active = static_cast<uint32_t>(engine.activeIds().size());
  // Skips the rows that aren't scored: with firstRow 134 and a width of 1024 the byte offset is
  // 134 * 1024 * 2 = 274432.
  if (auto ok = encodeRmsNorm(engine, encoder, "model.norm.weight", buf.decHiddenBuf,
                              size_t(firstRow) * dim * kHalfBytes, buf.decLastNormBuf, rows);
      !ok)
    return ok;
  // Runs over the scored rows alone, so the rest of a long prompt costs no head product.
  if (auto ok = encodeProduct(engine, encoder, "model.active_lm_head", buf.decLastNormBuf, 0,
                              buf.decLogitsBuf, 0, dim, active, rows, engine.quant().decHeadBits,
                              engine.quant().decHeadGroupSize, compute::ProductMode::kStore);
      !ok)
    return ok;
  namespace b = compute::argmax_binding;
  encoder.set_pipeline(engine.pipelines().pArgmaxRepPenalty);
  encoder.set_buffer(buf.decLogitsBuf, 0, b::kLogits);
  encoder.set_buffer(buf.activeIdsBuf, 0, b::kActiveIds);
  encoder.set_buffer(buf.decLastNormBuf, 0, b::kNormedRows);
  encoder.set_buffer(buf.extraHangulWBuf, 0, b::kExtraRows);
  encoder.set_buffer(buf.extraHangulIdsBuf, 0, b::kExtraIds);
  encoder.set_buffer(buf.recentTokenIdsBuf, 0, b::kRecentIds);
  encoder.set_buffer(buf.argmaxOutBuf, 0, b::kSlots);
  // Without loaded weights for the extra ids the count is 0 and the argmax is left with the active
  // ids.
  const uint32_t extra = engine.extraHangulWeights().empty() ? 0 : kExtraCandidates;
  // The policy never penalises repeats; the cut in the policy handles loops instead.
  compute::ArgmaxRecord record{
      active, extra, 0, 1.0f, writeSlot, recentCount % compute::kRecentIdSlots, dim / 4};
  // The recent count is wrapped by kRecentIdSlots, so it stays within the table however long the
  // answer grows.
  encoder.set_value(record, b::kRecord);
  // One threadgroup a row, giving one result each: a prefill with 4 drafts scores 5 rows, which
  // the decode loop reads from slots 0 to 4.
  encoder.dispatch_threadgroups({1, rows, 1}, kArgmaxThreads);
  return base::ok();
}

// The layers pass their state through decHiddenBuf alone, which is why a prefill can split them
// over several command buffers, provided these run in layer order. The other hidden buffers are
// scratch that each layer overwrites; the key/value cache is kept per layer.
base::Result<void> QwenOnDeviceASR::encodeDecoderLayerRange(ComputeEncoder& encoder, int firstLayer,
                                                            int endLayer, int64_t rows,
                                                            int64_t start) {
  const EngineBuffers& buf = buffers_;
  const auto dim = static_cast<uint32_t>(geometry_.decDim);
  const auto ffn = static_cast<uint32_t>(geometry_.decFfn);
  const auto m = static_cast<uint32_t>(rows);
  const auto s = static_cast<uint32_t>(start);
  const QuantSettings& q = quant_;
  for (int layer = firstLayer; layer < endLayer; ++layer) {
    if (auto ok = encodeRmsNorm(*this, encoder, layerName(layer, ".input_layernorm.weight"),
                                buf.decHiddenBuf, 0, buf.decNormBuf, m);
        !ok)
      return ok;
    // One product yields queries, keys and values side by side in a row, in place of three
    // separate ones.
    if (auto ok = encodeProduct(*this, encoder, layerName(layer, ".self_attn.qkv_proj"),
                                buf.decNormBuf, 0, buf.decQKVBuf, 0, dim, compute::kDecoderQkvWidth,
                                m, q.decAttnBits, q.decAttnGroupSize, compute::ProductMode::kStore);
        !ok)
      return ok;
    if (auto ok = encodeCachedAttention(*this, encoder, layer, useInt8KVCache_, s, m); !ok)
      return ok;
    // Adds to decHiddenBuf, which still holds the layer's input because the norm wrote to
    // decNormBuf.
    if (auto ok =
            encodeProduct(*this, encoder, layerName(layer, ".self_attn.o_proj"), buf.decAttnOutBuf,
                          0, buf.decHiddenBuf, 0, compute::kDecoderQueryWidth, dim, m,
                          q.decAttnBits, q.decAttnGroupSize, compute::ProductMode::kAddToOut);
        !ok)
      return ok;
    // Norms the sum of input and attention, so it must follow the product above; decNormBuf is
    // free again by then.
    if (auto ok =
            encodeRmsNorm(*this, encoder, layerName(layer, ".post_attention_layernorm.weight"),
                          buf.decHiddenBuf, 0, buf.decNormBuf, m);
        !ok)
      return ok;
    // The gate and up projections are fused in one matrix, hence the doubled output width.
    if (auto ok = encodeProduct(*this, encoder, layerName(layer, ".mlp.gate_up_proj"),
                                buf.decNormBuf, 0, buf.decGateUpBuf, 0, dim, 2 * ffn, m,
                                q.decMlpBits, q.decMlpGroupSize, compute::ProductMode::kStore);
        !ok)
      return ok;
    // Folds the two halves of each row into one of ffn values, the input width that down_proj
    // expects.
    encoder.set_pipeline(pipelines_->pFusedSwiGLU);
    encoder.set_buffer(buf.decGateUpBuf, 0, compute::swiglu_binding::kGateUp);
    encoder.set_buffer(buf.decSwiGLUBuf, 0, compute::swiglu_binding::kOut);
    encoder.set_value(ffn / 4, compute::swiglu_binding::kFfnOver4);
    // Each thread handles four values, so an ffn of 3072 takes 768 threads a row; the width must
    // be a multiple of 4.
    encoder.dispatch_threads({ffn / 4, m, 1}, {kElementwiseGroup, 1, 1});
    if (auto ok = encodeProduct(*this, encoder, layerName(layer, ".mlp.down_proj"),
                                buf.decSwiGLUBuf, 0, buf.decHiddenBuf, 0, ffn, dim, m, q.decMlpBits,
                                q.decMlpGroupSize, compute::ProductMode::kAddToOut);
        !ok)
      return ok;
  }
  return base::ok();
}

// Runs `rows` positions from `start` and blocks until the GPU is done. rows must exceed
// draftCount, since the last draftCount + 1 rows are scored.
compute::CommandBufferStatus QwenOnDeviceASR::runPrefillForwardGPU(int64_t rows, int64_t start,
                                                                   int64_t audioStart,
                                                                   int64_t audioEnd,
                                                                   int64_t draftCount) {
  const auto m = static_cast<uint32_t>(rows);
  std::shared_ptr<compute::CommandBuffer> last;
  // Work already committed still reads the token ids and the caches: let it end before the
  // caller writes them again.
  auto fail = [&last] {
    if (last) last->wait_until_completed();
    return compute::CommandBufferStatus::kError;
  };
  // 28 layers make four buffers: the first also holds the embedding, the last, with layers 21 to
  // 27, also the head.
  for (int first = 0; first < kDecoderLayers; first += kLayersPerCommandBuffer) {
    auto commandBuffer = commandQueue_->make_command_buffer();
    if (!commandBuffer) return fail();
    auto encoder = commandBuffer->make_compute_encoder();
    if (!encoder) return fail();
    base::Result<void> encoded = base::ok();
    if (first == 0) {
      // tokenIdsBuf is indexed by prompt position, so a start of 20 reads from byte 80.
      encoded = encodeEmbedding(*this, *encoder, buffers_.tokenIdsBuf,
                                static_cast<size_t>(start) * kIdBytes, m,
                                static_cast<uint32_t>(audioStart), static_cast<uint32_t>(audioEnd));
    }
    const int end = std::min(first + kLayersPerCommandBuffer, kDecoderLayers);
    if (encoded) encoded = encodeDecoderLayerRange(*encoder, first, end, rows, start);
    if (encoded && end == kDecoderLayers) {
      // The last token before the drafts is scored as well as each draft: its choice checks the
      // first draft, and the final draft's choice is the next token if all are accepted.
      const auto scored = static_cast<uint32_t>(draftCount + 1);
      encoded = encodeHead(*this, *encoder, m - scored, scored, 0, 0);
    }
    // Comes before the error check so that the encoder is closed on both paths.
    encoder->end_encoding();
    // A buffer that could not be fully encoded is never committed: half a layer must not run.
    if (!encoded) return fail();
    // Not waited for here, so the GPU works while the next layers are encoded. Keeping just the
    // newest buffer relies on the queue running them in commit order.
    commandBuffer->commit();
    last = std::move(commandBuffer);
  }
  last->wait_until_completed();
  return last->status();
}

// Returns a committed buffer without waiting; the caller must wait before it reads the slot. Null
// means nothing was committed, and the decode loop then queues no further step.
std::shared_ptr<compute::CommandBuffer> QwenOnDeviceASR::encodeSingleDecodeStepGPU(
    int64_t cacheOffset, int64_t recentCount, int writeSlot) {
  auto commandBuffer = commandQueue_->make_command_buffer();
  if (!commandBuffer) return nullptr;
  auto encoder = commandBuffer->make_compute_encoder();
  if (!encoder) return nullptr;
  // The input id is read from slot 0 when the GPU runs the step, so the step can be encoded before
  // the CPU knows the token.
  base::Result<void> encoded = encodeEmbedding(*this, *encoder, buffers_.argmaxOutBuf, 0, 1, 0, 0);
  // The hidden state is a single row, while cacheOffset places its keys and values behind those
  // already cached.
  if (encoded) encoded = encodeDecoderLayerRange(*encoder, 0, kDecoderLayers, 1, cacheOffset);
  if (encoded) {
    encoded = encodeHead(*this, *encoder, 0, 1, static_cast<uint32_t>(writeSlot),
                         static_cast<uint32_t>(recentCount));
  }
  encoder->end_encoding();
  // A partly encoded step is dropped uncommitted, so it can't write to the cache or the slots.
  if (!encoded) return nullptr;
  commandBuffer->commit();
  return commandBuffer;
}

}  // namespace engine
