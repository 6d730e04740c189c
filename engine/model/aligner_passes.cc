// The aligner's passes. Tensor names follow the recognition model's; the aligner binds them
// from its own weight buffer. Every bound tensor was checked at load, so a failed binding here
// only stops the pass (nothing half-encoded is committed).
#include "engine/model/aligner_passes.h"

#include <cstring>
#include <memory>
#include <string>

#include "engine/model/aligner_words.h"
#include "engine/model/quantized_product.h"
#include "engine/model/qwen_on_device_asr.h"
#include "platform/compute/half.h"
#include "platform/compute/kernel_ids.h"

namespace engine {
namespace {

namespace compute = platform::compute;
using compute::ComputeEncoder;
using compute::ProductMode;
using compute::Size3;

constexpr size_t kHalfBytes = 2;
constexpr int64_t kEncoderWidthSmall = 896;
constexpr uint32_t kMelH = 128, kMelW = 100;
constexpr uint32_t kConv1H = 64, kConv1W = 50, kConv2H = 32, kConv2W = 25, kConv3H = 16,
                   kConv3W = 13;
constexpr uint32_t kConvTile = 32;
constexpr Size3 kConvThreads{32, 4, 1};
constexpr Size3 kRowGroupThreads{256, 1, 1};
constexpr Size3 kNormThreads{32, 1, 1};
constexpr Size3 kAttentionThreads{32, 1, 1};
constexpr uint32_t kQkvHeadGroups = compute::kDecoderQueryHeads + compute::kDecoderKvHeads;
constexpr uint32_t kPositionLimit = uint32_t(kMaxSeqLen);
constexpr uint32_t kEmbedValuesPerThread = 8;
constexpr uint32_t kElementwiseGroup = 256;
constexpr int kDecoderLayersPerBuffer = 7;
constexpr uint32_t kAudioStartRow = 1;  // row 0 is the audio start marker

uint32_t ceilDiv(uint64_t a, uint64_t b) {
  return uint32_t((a + b - 1) / b);
}
std::string encoderLayer(int64_t i, const char* suffix) {
  return "audio_tower.layers." + std::to_string(i) + suffix;
}
std::string decoderLayer(int64_t i, const char* suffix) {
  return "model.layers." + std::to_string(i) + suffix;
}

// What the passes read of the engine's aligner state besides its sizes.
struct AlignerGpuState {
  BufferPtr positions;
  const TensorTable& tensors;
};

// Encodes aligner kernels into one compute encoder; the first failed binding sticks.
class AlignerEncoder {
 public:
  AlignerEncoder(const QwenOnDeviceASR& engine, const AlignerGpuState& state,
                 ComputeEncoder& encoder)
      : e_(engine),
        s_(engine.forcedAlignerSizes()),
        pos_(state.positions),
        t_(state.tensors),
        p_(engine.pipelines()),
        b_(engine.buffers()),
        enc_(encoder) {}

  bool ok() const { return ok_; }

  void bind(const std::string& name, uint32_t index) {
    if (ok_ && !e_.bindFATensor(enc_, name, index)) ok_ = false;
  }

  void product(const std::string& name, const BufferPtr& in, size_t inOffset, const BufferPtr& out,
               size_t outOffset, uint32_t k, uint32_t n, uint32_t rows, uint32_t bits,
               uint32_t group, bool bias, ProductMode mode, bool vectorAllowed = true) {
    if (!ok_) return;
    ok_ = encodeQuantizedProduct(enc_, p_, b_.dummyZeroBuf,
                                 {name, in, inOffset, out, outOffset, k, n, rows, bits, group, bias,
                                  mode, vectorAllowed},
                                 [this](const std::string& tensor, uint32_t index) {
                                   return e_.bindFATensor(enc_, tensor, index);
                                 })
              .has_value();
  }

  void conv(const BufferPtr& in, const std::string& weights, const BufferPtr& out,
            compute::ConvRecord record) {
    enc_.set_pipeline(p_.pConv2d);
    enc_.set_buffer(in, 0, compute::conv2d_binding::kIn);
    bind(weights + ".weight", compute::conv2d_binding::kWeight);
    bind(weights + ".bias", compute::conv2d_binding::kBias);
    enc_.set_buffer(out, 0, compute::conv2d_binding::kOut);
    enc_.set_value(record, compute::conv2d_binding::kRecord);
    enc_.set_value(convLayout(weights + ".weight"), compute::conv2d_binding::kWeightLayout);
    if (!ok_) return;
    enc_.dispatch_threadgroups(
        {record.out_ch / kConvTile,
         ceilDiv(uint64_t(record.chunks) * record.out_h * record.out_w, kConvTile), 1},
        kConvThreads);
  }

  void layerNorm(const std::string& weights, uint32_t rows) {
    const auto& pipeline = small() ? p_.pLayerNorm896 : p_.pLayerNorm1024;
    enc_.set_pipeline(pipeline);
    enc_.set_buffer(b_.encHiddenBuf, 0, compute::layer_norm_binding::kIn);
    bind(weights + ".weight", compute::layer_norm_binding::kWeight);
    bind(weights + ".bias", compute::layer_norm_binding::kBias);
    enc_.set_buffer(b_.encNormBuf, 0, compute::layer_norm_binding::kOut);
    enc_.set_value(rows, compute::layer_norm_binding::kRows);
    if (ok_) enc_.dispatch_threadgroups({1, rows, 1}, kNormThreads);
  }

  void rmsNorm(const std::string& weight, const BufferPtr& in, const BufferPtr& out,
               uint32_t rows) {
    enc_.set_pipeline(p_.pRmsNorm1024);
    enc_.set_buffer(in, 0, compute::rms_norm_binding::kIn);
    bind(weight, compute::rms_norm_binding::kWeight);
    enc_.set_buffer(out, 0, compute::rms_norm_binding::kOut);
    enc_.set_value(rows, compute::rms_norm_binding::kRows);
    if (ok_) enc_.dispatch_threadgroups({1, rows, 1}, kNormThreads);
  }

  // Convolutions, flattening, projection and the position add over every chunk.
  void frontEnd(const ChunkedMel& mel) {
    const auto c = uint32_t(mel.numChunks), w = width();
    constexpr uint32_t ch = compute::kConvChannels;
    conv(b_.melChunkBuf, "audio_tower.conv2d1", b_.conv1Buf,
         {c, kMelH, kMelW, 1, kConv1H, kConv1W, ch});
    conv(b_.conv1Buf, "audio_tower.conv2d2", b_.conv2Buf,
         {c, kConv1H, kConv1W, ch, kConv2H, kConv2W, ch});
    conv(b_.conv2Buf, "audio_tower.conv2d3", b_.conv3Buf,
         {c, kConv2H, kConv2W, ch, kConv3H, kConv3W, ch});
    enc_.set_pipeline(p_.pConvFlatten);
    enc_.set_buffer(b_.conv3Buf, 0, compute::flatten_binding::kIn);
    enc_.set_buffer(b_.convFlatBuf, 0, compute::flatten_binding::kOut);
    enc_.set_value(c, compute::flatten_binding::kChunks);
    if (ok_)
      enc_.dispatch_threads({compute::kConvFlatWidth, c * compute::kConvRowsPerChunk, 1},
                            kRowGroupThreads);
    product("audio_tower.conv_out", b_.convFlatBuf, 0, b_.convOutBuf, 0, compute::kConvFlatWidth, w,
            compute::kConvRowsPerChunk * c, s_.encBits, s_.encGroupSize, false, ProductMode::kStore,
            false);
    std::vector<uint32_t> lengths, offsets;
    uint32_t running = 0;
    for (int32_t length : mel.validLengths) {
      lengths.push_back(uint32_t(length));
      offsets.push_back(running);
      running += uint32_t(length);
    }
    const auto& pipeline = small() ? p_.pAddPosStrip896 : p_.pAddPosStrip;
    enc_.set_pipeline(pipeline);
    enc_.set_buffer(b_.convOutBuf, 0, compute::add_pos_binding::kConvRows);
    enc_.set_buffer(pos_, 0, compute::add_pos_binding::kPositions);
    enc_.set_bytes(lengths.data(), lengths.size() * sizeof(uint32_t),
                   compute::add_pos_binding::kLengths);
    enc_.set_bytes(offsets.data(), offsets.size() * sizeof(uint32_t),
                   compute::add_pos_binding::kOffsets);
    enc_.set_buffer(b_.encHiddenBuf, 0, compute::add_pos_binding::kOut);
    enc_.set_value(c, compute::add_pos_binding::kChunks);
    if (ok_) enc_.dispatch_threads({w, compute::kConvRowsPerChunk, c}, kRowGroupThreads);
  }

  void encoderLayerPass(int64_t i, uint32_t rows) {
    const uint32_t w = width(), ffn = uint32_t(s_.encFfn);
    const uint32_t bits = s_.encBits, g = s_.encGroupSize;
    layerNorm(encoderLayer(i, ".self_attn_layer_norm"), rows);
    product(encoderLayer(i, ".self_attn.q_proj"), b_.encNormBuf, 0, b_.encQBuf, 0, w, w, rows, bits,
            g, true, ProductMode::kStore);
    product(encoderLayer(i, ".self_attn.k_proj"), b_.encNormBuf, 0, b_.encKBuf, 0, w, w, rows, bits,
            g, true, ProductMode::kStore);
    product(encoderLayer(i, ".self_attn.v_proj"), b_.encNormBuf, 0, b_.encVBuf, 0, w, w, rows, bits,
            g, true, ProductMode::kStore);
    const auto& sdpa = small() ? p_.pEncoderSDPA896 : p_.pEncoderSDPA;
    enc_.set_pipeline(sdpa);
    enc_.set_buffer(b_.encQBuf, 0, compute::encoder_sdpa_binding::kQ);
    enc_.set_buffer(b_.encKBuf, 0, compute::encoder_sdpa_binding::kK);
    enc_.set_buffer(b_.encVBuf, 0, compute::encoder_sdpa_binding::kV);
    enc_.set_buffer(b_.encAttnOutBuf, 0, compute::encoder_sdpa_binding::kOut);
    enc_.set_value(rows, compute::encoder_sdpa_binding::kRows);
    enc_.set_value(uint32_t(kWindowRows), compute::encoder_sdpa_binding::kWindow);
    if (ok_) enc_.dispatch_threadgroups({1, uint32_t(s_.encHeads), rows}, kAttentionThreads);
    product(encoderLayer(i, ".self_attn.out_proj"), b_.encAttnOutBuf, 0, b_.encHiddenBuf, 0, w, w,
            rows, bits, g, true, ProductMode::kAddToOut);
    layerNorm(encoderLayer(i, ".final_layer_norm"), rows);
    product(encoderLayer(i, ".fc1"), b_.encNormBuf, 0, b_.encFfnBuf, 0, w, ffn, rows, bits, g, true,
            ProductMode::kGeluAfterBias);
    product(encoderLayer(i, ".fc2"), b_.encFfnBuf, 0, b_.encHiddenBuf, 0, ffn, w, rows, bits, g,
            true, ProductMode::kAddToOut);
  }

  void encoderOutput(uint32_t rows) {
    const uint32_t w = width(), bits = s_.encBits, g = s_.encGroupSize;
    layerNorm("audio_tower.ln_post", rows);
    product("audio_tower.proj1", b_.encNormBuf, 0, b_.encHiddenBuf, 0, w, w, rows, bits, g, true,
            ProductMode::kGeluAfterBias);
    product("audio_tower.proj2", b_.encHiddenBuf, 0, b_.audioFeatsBuf, 0, w, uint32_t(s_.decDim),
            rows, bits, g, true, ProductMode::kStore);
  }

  void embedding(uint32_t rows, uint32_t audioRows) {
    namespace eb = compute::embeds_binding;
    const auto dim = uint32_t(s_.decDim);
    enc_.set_pipeline(p_.pBuildEmbeds1024);
    enc_.set_buffer(b_.tokenIdsBuf, 0, eb::kIds);
    bind("model.embed_tokens.weight", eb::kWeight);
    bind("model.embed_tokens.scales", eb::kScales);
    bind("model.embed_tokens.biases", eb::kBiases);
    enc_.set_buffer(b_.audioFeatsBuf, 0, eb::kAudioRows);
    enc_.set_buffer(b_.decHiddenBuf, 0, eb::kOut);
    enc_.set_value(compute::EmbedRecord{rows, kAudioStartRow, kAudioStartRow + audioRows,
                                        s_.decBits, s_.decGroupSize},
                   eb::kRecord);
    const uint32_t perRow = dim / kEmbedValuesPerThread;
    if (ok_) enc_.dispatch_threads({perRow, rows, 1}, {std::min(perRow, kElementwiseGroup), 1, 1});
  }

  void decoderLayerPass(int64_t layer, uint32_t rows) {
    const auto i = size_t(layer);
    const auto dim = uint32_t(s_.decDim), ffn = uint32_t(s_.decFfn);
    const uint32_t bits = s_.decBits, g = s_.decGroupSize;
    rmsNorm(decoderLayer(layer, ".input_layernorm.weight"), b_.decHiddenBuf, b_.decNormBuf, rows);
    product(decoderLayer(layer, ".self_attn.qkv_proj"), b_.decNormBuf, 0, b_.decQKVBuf, 0, dim,
            compute::kDecoderQkvWidth, rows, bits, g, false, ProductMode::kStore);
    {
      namespace qb = compute::qkv_rope_binding;
      enc_.set_pipeline(p_.pFusedQKVNormRoPE);
      enc_.set_buffer(b_.decQKVBuf, 0, qb::kQkv);
      bind(decoderLayer(layer, ".self_attn.q_norm.weight"), qb::kQNorm);
      bind(decoderLayer(layer, ".self_attn.k_norm.weight"), qb::kKNorm);
      enc_.set_value(uint32_t(0), qb::kStart);
      enc_.set_value(rows, qb::kRows);
      enc_.set_buffer(b_.decQOutBuf, 0, qb::kQueries);
      enc_.set_buffer(b_.kCacheBufs[i], 0, qb::kKCache);
      enc_.set_buffer(b_.vCacheBufs[i], 0, qb::kVCache);
      enc_.set_value(kPositionLimit, qb::kLimit);
      if (ok_) enc_.dispatch_threadgroups({1, kQkvHeadGroups, rows}, kAttentionThreads);
    }
    {
      namespace sb = compute::decoder_sdpa_binding;
      enc_.set_pipeline(p_.pDecoderSDPA);
      enc_.set_buffer(b_.decQOutBuf, 0, sb::kQueries);
      enc_.set_buffer(b_.kCacheBufs[i], 0, sb::kKCache);
      enc_.set_buffer(b_.vCacheBufs[i], 0, sb::kVCache);
      enc_.set_buffer(b_.decAttnOutBuf, 0, sb::kOut);
      enc_.set_value(uint32_t(0), sb::kStart);
      enc_.set_value(rows, sb::kRows);
      enc_.set_value(kPositionLimit, sb::kLimit);
      if (ok_)
        enc_.dispatch_threadgroups({1, compute::kDecoderQueryHeads, rows}, kAttentionThreads);
    }
    product(decoderLayer(layer, ".self_attn.o_proj"), b_.decAttnOutBuf, 0, b_.decHiddenBuf, 0,
            compute::kDecoderQueryWidth, dim, rows, bits, g, false, ProductMode::kAddToOut);
    rmsNorm(decoderLayer(layer, ".post_attention_layernorm.weight"), b_.decHiddenBuf, b_.decNormBuf,
            rows);
    product(decoderLayer(layer, ".mlp.gate_up_proj"), b_.decNormBuf, 0, b_.decGateUpBuf, 0, dim,
            2 * ffn, rows, bits, g, false, ProductMode::kStore);
    enc_.set_pipeline(p_.pFusedSwiGLU);
    enc_.set_buffer(b_.decGateUpBuf, 0, compute::swiglu_binding::kGateUp);
    enc_.set_buffer(b_.decSwiGLUBuf, 0, compute::swiglu_binding::kOut);
    enc_.set_value(ffn / 4, compute::swiglu_binding::kFfnOver4);
    if (ok_) enc_.dispatch_threads({ffn / 4, rows, 1}, {kElementwiseGroup, 1, 1});
    product(decoderLayer(layer, ".mlp.down_proj"), b_.decSwiGLUBuf, 0, b_.decHiddenBuf, 0, ffn, dim,
            rows, bits, g, false, ProductMode::kAddToOut);
  }

  void head(uint32_t rows) {
    rmsNorm("model.norm.weight", b_.decNormBuf, b_.faTsNormBuf, rows);
    product("model.active_lm_head", b_.faTsNormBuf, 0, b_.faTsLogitsBuf, 0, uint32_t(s_.decDim),
            uint32_t(s_.classes), rows, s_.decBits, s_.decGroupSize, false, ProductMode::kStore);
  }

 private:
  bool small() const { return s_.encDim == kEncoderWidthSmall; }
  uint32_t width() const { return uint32_t(s_.encDim); }

  // Channels-last convolution weights are told apart by their shape, [out][3][3][in].
  uint32_t convLayout(const std::string& name) const {
    auto it = t_.find(name);
    if (it != t_.end() && it->second.shape.size() == 4 && it->second.shape[1] == 3 &&
        it->second.shape[2] == 3 && it->second.shape[3] != 3)
      return uint32_t(compute::ConvWeightLayout::kOutHWIn);
    return uint32_t(compute::ConvWeightLayout::kOutInHW);
  }

  const QwenOnDeviceASR& e_;
  const AlignerSizes s_;
  BufferPtr pos_;
  const TensorTable& t_;
  const EnginePipelines& p_;
  const EngineBuffers& b_;
  ComputeEncoder& enc_;
  bool ok_ = true;
};

// Commits buffers and remembers them, so that every status is checked after the last wait.
class CommittedWork {
 public:
  explicit CommittedWork(compute::CommandQueue& queue) : queue_(queue) {}
  ~CommittedWork() {
    // Work already committed still reads the buffers the caller will write next.
    if (!buffers_.empty()) buffers_.back()->wait_until_completed();
  }

  // Encodes one command buffer with `encode`; false (and nothing committed) when no buffer
  // or encoder could be made or a binding failed.
  template <typename Fn>
  bool add(Fn&& encode) {
    auto commands = queue_.make_command_buffer();
    if (!commands) return false;
    auto encoder = commands->make_compute_encoder();
    if (!encoder) return false;
    bool ok = encode(*encoder);
    encoder->end_encoding();
    if (!ok) return false;
    commands->commit();
    buffers_.push_back(std::move(commands));
    return true;
  }

  bool waitAllCompleted() {
    if (buffers_.empty()) return true;
    buffers_.back()->wait_until_completed();
    for (const auto& b : buffers_) {
      if (b->status() != compute::CommandBufferStatus::kCompleted) return false;
    }
    return true;
  }

 private:
  compute::CommandQueue& queue_;
  std::vector<std::shared_ptr<compute::CommandBuffer>> buffers_;
};

std::vector<float> readLogits(const BufferPtr& logits, int64_t rows, int64_t classes) {
  std::vector<float> out(size_t(rows * classes));
  compute::halves_to_floats(std::span(logits->as<const compute::half_bits>(), out.size()), out);
  return out;
}

}  // namespace

std::optional<std::vector<float>> ForcedAlignerPasses::run(
    const ChunkedMel& mel, int64_t sequenceLength, std::span<const int32_t> timestampPositions) {
  QwenOnDeviceASR& e = engine_;
  const AlignerGpuState state{e.faPosEmbBuffer_, e.faTensors_};
  const auto audioRows = uint32_t(mel.totalTokens);
  const auto seqRows = uint32_t(sequenceLength);
  const int64_t split = e.faEncLayers_ / 2;
  {
    CommittedWork work(*e.commandQueue_);
    bool ok = work.add([&](ComputeEncoder& enc) {
      AlignerEncoder a(e, state, enc);
      a.frontEnd(mel);
      for (int64_t i = 0; i < split; ++i) a.encoderLayerPass(i, audioRows);
      return a.ok();
    });
    ok = ok && work.add([&](ComputeEncoder& enc) {
      AlignerEncoder a(e, state, enc);
      for (int64_t i = split; i < e.faEncLayers_; ++i) a.encoderLayerPass(i, audioRows);
      a.encoderOutput(audioRows);
      return a.ok();
    });
    for (int64_t first = 0; ok && first < e.faDecLayers_; first += kDecoderLayersPerBuffer) {
      const int64_t end = std::min<int64_t>(first + kDecoderLayersPerBuffer, e.faDecLayers_);
      ok = work.add([&](ComputeEncoder& enc) {
        AlignerEncoder a(e, state, enc);
        if (first == 0) a.embedding(seqRows, audioRows);
        for (int64_t layer = first; layer < end; ++layer) a.decoderLayerPass(layer, seqRows);
        return a.ok();
      });
    }
    if (!ok || !work.waitAllCompleted()) return std::nullopt;
  }
  const size_t rowBytes = size_t(e.faDecDim_) * kHalfBytes;
  const auto* hidden = e.buffers_.decHiddenBuf->as<const uint8_t>();
  auto* gathered = e.buffers_.decNormBuf->as<uint8_t>();
  for (size_t r = 0; r < timestampPositions.size(); ++r) {
    std::memcpy(gathered + r * rowBytes, hidden + size_t(timestampPositions[r]) * rowBytes,
                rowBytes);
  }
  return runHead(int64_t(timestampPositions.size()));
}

std::optional<std::vector<float>> ForcedAlignerPasses::runHead(int64_t rows) {
  QwenOnDeviceASR& e = engine_;
  const AlignerGpuState state{e.faPosEmbBuffer_, e.faTensors_};
  if (rows < 1 || rows > int64_t(kMaxAlignTimestamps)) return std::nullopt;
  CommittedWork work(*e.commandQueue_);
  bool ok = work.add([&](ComputeEncoder& enc) {
    AlignerEncoder a(e, state, enc);
    a.head(uint32_t(rows));
    return a.ok();
  });
  if (!ok || !work.waitAllCompleted()) return std::nullopt;
  return readLogits(e.buffers_.faTsLogitsBuf, rows, e.faClassifyNum_);
}

}  // namespace engine
