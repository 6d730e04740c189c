/*
 * Writes a tower pass into the caller's encoder as a chain of dispatches, each leaving its result
 * in a shared buffer that a later one reads. A pass calls convolutions(), addPositions(), layer()
 * for one layer after another, then output(): rows go from melChunkBuf to convOutBuf, are packed
 * into encHiddenBuf, updated there in place and end in audioFeatsBuf. The first failed binding
 * clears ok_ for good and later dispatches are skipped, so no method returns an error and the
 * caller tests ok() before committing.
 */
#include "engine/model/audio_tower_encoder.h"

#include <utility>
#include <vector>

namespace engine {
namespace {

namespace compute = platform::compute;
using compute::ProductMode;
using compute::Size3;

constexpr size_t kHalfBytes = 2;
// Convolution shapes per chunk: mel 128 x 100 -> 64 x 50 -> 32 x 25 -> 16 x 13.
constexpr uint32_t kMelH = 128, kMelW = 100;
constexpr uint32_t kConv1H = 64, kConv1W = 50;
constexpr uint32_t kConv2H = 32, kConv2W = 25;
// The odd width rounds up, 25 to 13, which gives a chunk its 13 rows.
constexpr uint32_t kConv3H = 16, kConv3W = 13;
// conv() gives one threadgroup 32 output channels by 32 output positions.
constexpr uint32_t kConvTile = 32;
constexpr Size3 kConvThreads{32, 4, 1};
constexpr Size3 kRowGroupThreads{256, 1, 1};
constexpr Size3 kNormThreads{32, 1, 1};
constexpr Size3 kAttentionThreads{32, 1, 1};
constexpr uint32_t kRows = compute::kConvRowsPerChunk;
constexpr int64_t kKernelTaps = 3;  // a channels-last weight is [out][3][3][in]

// Adding b - 1 before the truncating division makes a partial tile count: 208 positions in tiles
// of 32 give 239 / 32 = 7 groups, not 6.
constexpr uint32_t ceilDiv(uint64_t a, uint64_t b) {
  return uint32_t((a + b - 1) / b);
}

}  // namespace

std::string audioTowerLayerName(int64_t layer, const char* suffix) {
  return "audio_tower.layers." + std::to_string(layer) + suffix;
}

// The encoder, pipelines and buffers are held by reference and must outlive this object.
AudioTowerEncoder::AudioTowerEncoder(compute::ComputeEncoder& encoder,
                                     const EnginePipelines& pipelines, const EngineBuffers& buffers,
                                     const AudioTowerSizes& sizes, AudioTowerSource source)
    : enc_(encoder), p_(pipelines), b_(buffers), sizes_(sizes), source_(std::move(source)) {}

// The intermediate buffers are filled from offset 0 on each call, so they keep nothing between
// calls; convOutOffset alone lets new chunks land behind rows projected earlier.
void AudioTowerEncoder::convolutions(uint32_t chunks, size_t melOffset, size_t convOutOffset) {
  constexpr uint32_t ch = compute::kConvChannels;
  conv(b_.melChunkBuf, melOffset, "audio_tower.conv2d1", b_.conv1Buf,
       {chunks, kMelH, kMelW, 1, kConv1H, kConv1W, ch});
  conv(b_.conv1Buf, 0, "audio_tower.conv2d2", b_.conv2Buf,
       {chunks, kConv1H, kConv1W, ch, kConv2H, kConv2W, ch});
  conv(b_.conv2Buf, 0, "audio_tower.conv2d3", b_.conv3Buf,
       {chunks, kConv2H, kConv2W, ch, kConv3H, kConv3W, ch});
  flatten(chunks);
  // Projects each row slot of a chunk, also those past its valid length; addPositions() leaves
  // these out later.
  product("audio_tower.conv_out", b_.convFlatBuf, b_.convOutBuf, convOutOffset,
          compute::kConvFlatWidth, sizes_.width, kRows * chunks, false, ProductMode::kStore, false);
}

void AudioTowerEncoder::addPositions(size_t firstChunk, std::span<const int32_t> validLengths) {
  std::vector<uint32_t> lengths, offsets;
  uint32_t running = 0;
  for (int32_t length : validLengths) {
    lengths.push_back(uint32_t(length));
    // Taken before the sum grows, so a chunk's offset is the rows of the chunks before it: lengths
    // 13, 13, 5 give offsets 0, 13, 26 and 31 packed rows.
    offsets.push_back(running);
    running += uint32_t(length);
  }
  namespace b = compute::add_pos_binding;
  const auto& pipeline = sizes_.small ? p_.pAddPosStrip896 : p_.pAddPosStrip;
  const auto chunks = uint32_t(lengths.size());
  enc_.set_pipeline(pipeline);
  enc_.set_buffer(b_.convOutBuf, firstChunk * kRows * sizes_.width * kHalfBytes, b::kConvRows);
  enc_.set_buffer(source_.positions, 0, b::kPositions);
  enc_.set_bytes(lengths.data(), lengths.size() * sizeof(uint32_t), b::kLengths);
  enc_.set_bytes(offsets.data(), offsets.size() * sizeof(uint32_t), b::kOffsets);
  enc_.set_buffer(b_.encHiddenBuf, 0, b::kOut);
  enc_.set_value(chunks, b::kChunks);
  // The grid spans the full row slots of each chunk; the lengths and offsets bound above tell the
  // kernel which rows are valid and where they go.
  dispatchThreads(pipeline, {sizes_.width, kRows, chunks}, kRowGroupThreads);
}

// A pre-norm block: encHiddenBuf carries the running sum, the norms write a copy to encNormBuf,
// and attention and feed-forward each add their result back.
void AudioTowerEncoder::layer(int64_t i, uint32_t rows) {
  const uint32_t w = sizes_.width, ffn = sizes_.ffn;
  layerNorm(audioTowerLayerName(i, ".self_attn_layer_norm"), rows);
  product(audioTowerLayerName(i, ".self_attn.q_proj"), b_.encNormBuf, b_.encQBuf, 0, w, w, rows,
          true, ProductMode::kStore);
  product(audioTowerLayerName(i, ".self_attn.k_proj"), b_.encNormBuf, b_.encKBuf, 0, w, w, rows,
          true, ProductMode::kStore);
  product(audioTowerLayerName(i, ".self_attn.v_proj"), b_.encNormBuf, b_.encVBuf, 0, w, w, rows,
          true, ProductMode::kStore);
  attention(rows);
  // The sum needs kAddToOut: encHiddenBuf still holds the layer's input, which kStore would
  // overwrite.
  product(audioTowerLayerName(i, ".self_attn.out_proj"), b_.encAttnOutBuf, b_.encHiddenBuf, 0, w, w,
          rows, true, ProductMode::kAddToOut);
  // Must follow the add above, since it norms the sum; it also reuses encNormBuf, which the three
  // projections have finished reading.
  layerNorm(audioTowerLayerName(i, ".final_layer_norm"), rows);
  product(audioTowerLayerName(i, ".fc1"), b_.encNormBuf, b_.encFfnBuf, 0, w, ffn, rows, true,
          ProductMode::kGeluAfterBias);
  product(audioTowerLayerName(i, ".fc2"), b_.encFfnBuf, b_.encHiddenBuf, 0, ffn, w, rows, true,
          ProductMode::kAddToOut);
}

// proj1 stores into encHiddenBuf, so the last layer's rows are gone afterwards and this can't be
// run twice on them.
void AudioTowerEncoder::output(uint32_t rows, size_t featsOffset) {
  const uint32_t w = sizes_.width;
  layerNorm("audio_tower.ln_post", rows);
  product("audio_tower.proj1", b_.encNormBuf, b_.encHiddenBuf, 0, w, w, rows, true,
          ProductMode::kGeluAfterBias);
  product("audio_tower.proj2", b_.encHiddenBuf, b_.audioFeatsBuf, featsOffset, w, sizes_.outWidth,
          rows, true, ProductMode::kStore);
}

void AudioTowerEncoder::conv(const BufferPtr& in, size_t inOffset, const std::string& weights,
                             const BufferPtr& out, compute::ConvRecord record) {
  namespace b = compute::conv2d_binding;
  enc_.set_pipeline(p_.pConv2d);
  enc_.set_buffer(in, inOffset, b::kIn);
  bind(weights + ".weight", b::kWeight);
  bind(weights + ".bias", b::kBias);
  enc_.set_buffer(out, 0, b::kOut);
  enc_.set_value(record, b::kRecord);
  if (source_.convShapes) enc_.set_value(convLayout(weights + ".weight"), b::kWeightLayout);
  // The positions of the chunks form one run, so a tile may cross into the next chunk: two chunks
  // of 16 x 13 make 416 positions and 13 groups. The channel division truncates, so out_ch must be
  // a multiple of 32.
  dispatchGroups(p_.pConv2d,
                 {record.out_ch / kConvTile,
                  ceilDiv(uint64_t(record.chunks) * record.out_h * record.out_w, kConvTile), 1},
                 kConvThreads);
}

void AudioTowerEncoder::flatten(uint32_t chunks) {
  namespace b = compute::flatten_binding;
  enc_.set_pipeline(p_.pConvFlatten);
  enc_.set_buffer(b_.conv3Buf, 0, b::kIn);
  enc_.set_buffer(b_.convFlatBuf, 0, b::kOut);
  enc_.set_value(chunks, b::kChunks);
  dispatchThreads(p_.pConvFlatten, {compute::kConvFlatWidth, chunks * kRows, 1}, kRowGroupThreads);
}

// Reads encHiddenBuf and writes elsewhere, which keeps the unnormed rows for the later add.
void AudioTowerEncoder::layerNorm(const std::string& weights, uint32_t rows) {
  namespace b = compute::layer_norm_binding;
  const auto& pipeline = sizes_.small ? p_.pLayerNorm896 : p_.pLayerNorm1024;
  enc_.set_pipeline(pipeline);
  enc_.set_buffer(b_.encHiddenBuf, 0, b::kIn);
  bind(weights + ".weight", b::kWeight);
  bind(weights + ".bias", b::kBias);
  enc_.set_buffer(b_.encNormBuf, 0, b::kOut);
  enc_.set_value(rows, b::kRows);
  dispatchGroups(pipeline, {1, rows, 1}, kNormThreads);
}

void AudioTowerEncoder::attention(uint32_t rows) {
  namespace b = compute::encoder_sdpa_binding;
  const auto& pipeline = sizes_.small ? p_.pEncoderSDPA896 : p_.pEncoderSDPA;
  enc_.set_pipeline(pipeline);
  enc_.set_buffer(b_.encQBuf, 0, b::kQ);
  enc_.set_buffer(b_.encKBuf, 0, b::kK);
  enc_.set_buffer(b_.encVBuf, 0, b::kV);
  enc_.set_buffer(b_.encAttnOutBuf, 0, b::kOut);
  enc_.set_value(rows, b::kRows);
  enc_.set_value(uint32_t(kWindowRows), b::kWindow);
  dispatchGroups(pipeline, {1, sizes_.heads, rows}, kAttentionThreads);
}

void AudioTowerEncoder::product(const std::string& name, const BufferPtr& in, const BufferPtr& out,
                                size_t outOffset, uint32_t k, uint32_t n, uint32_t rows, bool bias,
                                ProductMode mode, bool vectorAllowed) {
  if (!ok_) return;
  // k is the input width and n the output width. The callee picks the kernel and returns it, so
  // the tally happens here and not in a dispatch helper.
  auto kernel = encodeQuantizedProduct(enc_, p_, b_.dummyZeroBuf,
                                       {name, in, 0, out, outOffset, k, n, rows, sizes_.bits,
                                        sizes_.groupSize, bias, mode, vectorAllowed},
                                       source_.bind);
  if (!kernel) {
    ok_ = false;
    return;
  }
  tally(*kernel);
}

// Once a binding has failed the binder isn't called again; the dispatch that follows sees ok_ and
// is dropped.
void AudioTowerEncoder::bind(const std::string& name, uint32_t index) {
  if (ok_ && !source_.bind(name, index)) ok_ = false;
}

// Channels-last weights are told apart by their shape, [out][3][3][in].
uint32_t AudioTowerEncoder::convLayout(const std::string& weight) const {
  auto it = source_.convShapes->find(weight);
  if (it != source_.convShapes->end()) {
    const std::vector<int64_t>& shape = it->second.shape;
    // A first-layer weight of [out][3][3][1] passes, while [out][1][3][3] fails at shape[1]. The
    // last test sends the ambiguous [out][3][3][3] to the channels-first reading, as does a name
    // missing from the table.
    if (shape.size() == 4 && shape[1] == kKernelTaps && shape[2] == kKernelTaps &&
        shape[3] != kKernelTaps)
      return uint32_t(compute::ConvWeightLayout::kOutHWIn);
  }
  return uint32_t(compute::ConvWeightLayout::kOutInHW);
}

// Takes a count of threadgroups, where dispatchThreads() takes the whole grid in threads; mixing
// them up changes the work by the group size.
void AudioTowerEncoder::dispatchGroups(const Pipeline& pipeline, Size3 groups, Size3 threads) {
  if (!ok_) return;
  enc_.dispatch_threadgroups(groups, threads);
  tally(pipeline.kernel());
}

void AudioTowerEncoder::dispatchThreads(const Pipeline& pipeline, Size3 grid, Size3 threads) {
  if (!ok_) return;
  enc_.dispatch_threads(grid, threads);
  tally(pipeline.kernel());
}

void AudioTowerEncoder::tally(compute::KernelId kernel) {
  if (source_.counts) ++source_.counts->dispatches[size_t(kernel)];
}

}  // namespace engine
