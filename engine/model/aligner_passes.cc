// The aligner's passes. Tensor names follow the recognition model's; the aligner binds them
// from its own weight buffer. Every bound tensor was checked at load, so a failed binding here
// only stops the pass (nothing half-encoded is committed).
#include "engine/model/aligner_passes.h"

#include <cstring>
#include <memory>
#include <string>

#include "engine/model/aligner_words.h"
#include "engine/model/audio_tower_encoder.h"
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
constexpr Size3 kNormThreads{32, 1, 1};
constexpr Size3 kAttentionThreads{32, 1, 1};
// The rotary kernel gets one threadgroup per head and row, with query heads and key/value heads
// counted together.
constexpr uint32_t kQkvHeadGroups = compute::kDecoderQueryHeads + compute::kDecoderKvHeads;
// Both the kernel that fills the key and value caches and the one that reads them receive this
// limit, so the two must agree on it.
constexpr uint32_t kPositionLimit = uint32_t(kMaxSeqLen);
constexpr uint32_t kEmbedValuesPerThread = 8;
constexpr uint32_t kElementwiseGroup = 256;
// With 28 decoder layers this makes four command buffers.
constexpr int kDecoderLayersPerBuffer = 7;
constexpr uint32_t kAudioStartRow = 1;  // row 0 is the audio start marker

std::string decoderLayer(int64_t i, const char* suffix) {
  return "model.layers." + std::to_string(i) + suffix;
}

// What the passes read of the engine's aligner state besides its sizes.
struct AlignerGpuState {
  BufferPtr positions;
  // Held by reference: the engine's table has to outlive each tower built from this state.
  const TensorTable& tensors;
};

// The audio tower over the aligner's weights, sizes and position table.
AudioTowerEncoder makeAlignerTower(const QwenOnDeviceASR& engine, const AlignerGpuState& state,
                                   ComputeEncoder& encoder) {
  const AlignerSizes s = engine.forcedAlignerSizes();
  const AudioTowerSizes sizes{.width = uint32_t(s.encDim),
                              .ffn = uint32_t(s.encFfn),
                              .heads = uint32_t(s.encHeads),
                              .outWidth = uint32_t(s.decDim),
                              .bits = s.encBits,
                              .groupSize = s.encGroupSize,
                              .small = s.encDim == kEncoderWidthSmall};
  // The lambda refers to the engine and the encoder, so a tower must not be used after the encoder
  // it was made for has ended.
  auto bind = [&engine, &encoder](const std::string& name, uint32_t index) {
    return engine.bindFATensor(encoder, name, index);
  };
  return AudioTowerEncoder(
      encoder, engine.pipelines(), engine.buffers(), sizes,
      {.bind = bind, .positions = state.positions, .convShapes = &state.tensors});
}

// Encodes the aligner's decoder kernels into one compute encoder; the first failed binding
// sticks.
class AlignerEncoder {
 public:
  // Sizes are copied while pipelines, buffers and encoder are referenced, so an instance is meant
  // to live only within one encoding callback.
  AlignerEncoder(const QwenOnDeviceASR& engine, ComputeEncoder& encoder)
      : e_(engine),
        s_(engine.forcedAlignerSizes()),
        p_(engine.pipelines()),
        b_(engine.buffers()),
        enc_(encoder) {}

  bool ok() const { return ok_; }

  // After the first failure further bindings are skipped and ok() stays false. Pipelines and
  // buffers may still be set, which has no effect because CommittedWork::add never commits that
  // command buffer.
  void bind(const std::string& name, uint32_t index) {
    if (ok_ && !e_.bindFATensor(enc_, name, index)) ok_ = false;
  }

  // `k` is the input width and `n` the output width. kStore overwrites the output, whereas
  // kAddToOut adds to what it holds, which is how the residual connections are made.
  void product(const std::string& name, const BufferPtr& in, size_t inOffset, const BufferPtr& out,
               size_t outOffset, uint32_t k, uint32_t n, uint32_t rows, uint32_t bits,
               uint32_t group, bool bias, ProductMode mode) {
    if (!ok_) return;
    ok_ = encodeQuantizedProduct(
              enc_, p_, b_.dummyZeroBuf,
              {name, in, inOffset, out, outOffset, k, n, rows, bits, group, bias, mode},
              [this](const std::string& tensor, uint32_t index) {
                return e_.bindFATensor(enc_, tensor, index);
              })
              .has_value();
  }

  // Uses the 1024-wide pipeline whatever the sizes say, relying on checkAlignerSizes having
  // refused other decoder widths. Each row gets its own threadgroup.
  void rmsNorm(const std::string& weight, const BufferPtr& in, const BufferPtr& out,
               uint32_t rows) {
    enc_.set_pipeline(p_.pRmsNorm1024);
    enc_.set_buffer(in, 0, compute::rms_norm_binding::kIn);
    bind(weight, compute::rms_norm_binding::kWeight);
    enc_.set_buffer(out, 0, compute::rms_norm_binding::kOut);
    enc_.set_value(rows, compute::rms_norm_binding::kRows);
    if (ok_) enc_.dispatch_threadgroups({1, rows, 1}, kNormThreads);
  }

  // Writes the decoder's input rows to decHiddenBuf from token ids and audio features. With 100
  // audio rows the record carries the bounds 1 and 101, leaving row 0 to the start marker.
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
    // Each thread handles 8 values, so a 1024-wide row takes 128 threads; the minimum below then
    // picks a group of 128 rather than 256.
    const uint32_t perRow = dim / kEmbedValuesPerThread;
    if (ok_) enc_.dispatch_threads({perRow, rows, 1}, {std::min(perRow, kElementwiseGroup), 1, 1});
  }

  // Runs one pre-norm decoder layer over the whole sequence, updating decHiddenBuf in place. The
  // norm goes to a separate buffer, so the unnormalised input is still there when the attention
  // and feed-forward results are added to it.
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
      // The sequence always starts at position 0, because it is processed in one go and not token
      // by token. The caches only carry this layer's keys and values to the attention step below,
      // and the next run overwrites them.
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
    // Adding to decHiddenBuf forms the first residual; storing here would discard the layer's
    // input.
    product(decoderLayer(layer, ".self_attn.o_proj"), b_.decAttnOutBuf, 0, b_.decHiddenBuf, 0,
            compute::kDecoderQueryWidth, dim, rows, bits, g, false, ProductMode::kAddToOut);
    // Normalises the sum just formed. Reusing decNormBuf is possible because the qkv product has
    // already consumed its earlier content.
    rmsNorm(decoderLayer(layer, ".post_attention_layernorm.weight"), b_.decHiddenBuf, b_.decNormBuf,
            rows);
    product(decoderLayer(layer, ".mlp.gate_up_proj"), b_.decNormBuf, 0, b_.decGateUpBuf, 0, dim,
            2 * ffn, rows, bits, g, false, ProductMode::kStore);
    enc_.set_pipeline(p_.pFusedSwiGLU);
    enc_.set_buffer(b_.decGateUpBuf, 0, compute::swiglu_binding::kGateUp);
    enc_.set_buffer(b_.decSwiGLUBuf, 0, compute::swiglu_binding::kOut);
    // The kernel works on vectors of four, so the count and the thread grid both use ffn / 4: 768
    // per row for a width of 3072.
    enc_.set_value(ffn / 4, compute::swiglu_binding::kFfnOver4);
    if (ok_) enc_.dispatch_threads({ffn / 4, rows, 1}, {kElementwiseGroup, 1, 1});
    product(decoderLayer(layer, ".mlp.down_proj"), b_.decSwiGLUBuf, 0, b_.decHiddenBuf, 0, ffn, dim,
            rows, bits, g, false, ProductMode::kAddToOut);
  }

  // Expects the selected rows packed from the start of decNormBuf, where run() gathers them, and
  // leaves one row of class scores per timestamp in faTsLogitsBuf.
  void head(uint32_t rows) {
    rmsNorm("model.norm.weight", b_.decNormBuf, b_.faTsNormBuf, rows);
    product("model.active_lm_head", b_.faTsNormBuf, 0, b_.faTsLogitsBuf, 0, uint32_t(s_.decDim),
            uint32_t(s_.classes), rows, s_.decBits, s_.decGroupSize, false, ProductMode::kStore);
  }

 private:
  const QwenOnDeviceASR& e_;
  const AlignerSizes s_;
  const EnginePipelines& p_;
  const EngineBuffers& b_;
  ComputeEncoder& enc_;
  // Once false it is never set back, so a single check after encoding covers every binding.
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
    // Encoding is ended before the result is tested, since Metal does not allow an encoder to be
    // released while still open.
    encoder->end_encoding();
    if (!ok) return false;
    commands->commit();
    // Only committed buffers are kept, so neither the waits nor the destructor can block on one
    // that never reached the queue.
    buffers_.push_back(std::move(commands));
    return true;
  }

  // Waiting on the last buffer relies on the queue finishing work in commit order. Every status is
  // still read, because a failure in an earlier buffer need not show in the last one. With nothing
  // committed it returns true.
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

// Copies the scores out row by row, widening half precision to float: 2 rows of 5000 classes give
// 10000 values. The GPU must have finished writing, so callers wait first.
std::vector<float> readLogits(const BufferPtr& logits, int64_t rows, int64_t classes) {
  std::vector<float> out(size_t(rows * classes));
  compute::halves_to_floats(std::span(logits->as<const compute::half_bits>(), out.size()), out);
  return out;
}

}  // namespace

// Runs audio tower and decoder on the GPU, gathers the hidden rows at the timestamp positions on
// the CPU, then scores them in runHead. Returns nullopt when encoding or execution fails, or when
// there are no timestamp positions.
std::optional<std::vector<float>> ForcedAlignerPasses::run(
    const ChunkedMel& mel, int64_t sequenceLength, std::span<const int32_t> timestampPositions) {
  QwenOnDeviceASR& e = engine_;
  const AlignerGpuState state{e.faPosEmbBuffer_, e.faTensors_};
  const auto audioRows = uint32_t(mel.totalTokens);
  const auto seqRows = uint32_t(sequenceLength);
  // Halves the encoder across two command buffers: 24 layers become 12 and 12. A single layer
  // gives 0, leaving the first buffer with just the convolutions and positions.
  const int64_t split = e.faSizes_.encLayers / 2;
  {
    CommittedWork work(*e.commandQueue_);
    bool ok = work.add([&](ComputeEncoder& enc) {
      AudioTowerEncoder tower = makeAlignerTower(e, state, enc);
      tower.convolutions(uint32_t(mel.numChunks), 0, 0);
      tower.addPositions(0, mel.validLengths);
      for (int64_t i = 0; i < split; ++i) tower.layer(i, audioRows);
      return tower.ok();
    });
    // The short circuit keeps later stages from being encoded once an earlier one has failed.
    ok = ok && work.add([&](ComputeEncoder& enc) {
      AudioTowerEncoder tower = makeAlignerTower(e, state, enc);
      for (int64_t i = split; i < e.faSizes_.encLayers; ++i) tower.layer(i, audioRows);
      tower.output(audioRows, 0);
      return tower.ok();
    });
    // For 28 layers the buffers start at layers 0, 7, 14 and 21; with 10 layers the second covers
    // only 7 to 9.
    for (int64_t first = 0; ok && first < e.faSizes_.decLayers; first += kDecoderLayersPerBuffer) {
      const int64_t end = std::min<int64_t>(first + kDecoderLayersPerBuffer, e.faSizes_.decLayers);
      ok = work.add([&](ComputeEncoder& enc) {
        AlignerEncoder a(e, enc);
        // Embedding belongs in the first decoder buffer only. It reads the audio features, so it
        // must follow the tower, and repeating it would overwrite the hidden rows computed so far.
        if (first == 0) a.embedding(seqRows, audioRows);
        for (int64_t layer = first; layer < end; ++layer) a.decoderLayerPass(layer, seqRows);
        return a.ok();
      });
    }
    // The wait also guards the CPU reads below, which need the final hidden rows in memory.
    if (!ok || !work.waitAllCompleted()) return std::nullopt;
  }
  const size_t rowBytes = size_t(e.faSizes_.decDim) * kHalfBytes;
  const auto* hidden = e.buffers_.decHiddenBuf->as<const uint8_t>();
  auto* gathered = e.buffers_.decNormBuf->as<uint8_t>();
  // Packs the chosen rows together in the order given, so result row r belongs to
  // timestampPositions[r]. Position 37 at width 1024 is copied from byte 75776 (37 × 2048).
  // decNormBuf is free for this because the decoder has finished.
  for (size_t r = 0; r < timestampPositions.size(); ++r) {
    std::memcpy(gathered + r * rowBytes, hidden + size_t(timestampPositions[r]) * rowBytes,
                rowBytes);
  }
  return runHead(int64_t(timestampPositions.size()));
}

// Scores rows already placed in decNormBuf. Zero rows, or more than kMaxAlignTimestamps, return
// nullopt before any GPU work is made.
std::optional<std::vector<float>> ForcedAlignerPasses::runHead(int64_t rows) {
  QwenOnDeviceASR& e = engine_;
  if (rows < 1 || rows > int64_t(kMaxAlignTimestamps)) return std::nullopt;
  CommittedWork work(*e.commandQueue_);
  bool ok = work.add([&](ComputeEncoder& enc) {
    AlignerEncoder a(e, enc);
    a.head(uint32_t(rows));
    return a.ok();
  });
  if (!ok || !work.waitAllCompleted()) return std::nullopt;
  return readLogits(e.buffers_.faTsLogitsBuf, rows, e.faSizes_.classes);
}

}  // namespace engine
