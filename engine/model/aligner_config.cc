/*
 * Works out whether a forced-aligner folder can run on the fixed kernels and work buffers. Sizes
 * start from tensor names and shapes in alignerSizesFromTensors, are then overlaid with JSON
 * settings by applyAlignerConfig, and finally pass through checkAlignerSizes and
 * checkAlignerTensors. The size check belongs before the tensor check, because the byte counts in
 * requirements divide by the group sizes and assume that they divide evenly. No state is kept
 * between calls; the AlignerSizes value carries everything from step to step.
 */
#include "engine/model/aligner_config.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "base/strict_json.h"
#include "engine/model/audio_encoder_types.h"
#include "engine/model/engine_buffers.h"
#include "engine/model/model_constants.h"
#include "platform/compute/kernel_ids.h"

namespace engine {
namespace {

namespace compute = platform::compute;
using Json = nlohmann::ordered_json;

constexpr int64_t kDefaultWidth = 1024;
constexpr int64_t kDefaultClasses = 5000;
constexpr int64_t kFfnPerWidth = 4;
constexpr int64_t kEncoderWidthSmall = 896;
constexpr int64_t kAlignerDecoderWidth = 1024;  // the 1024 variants of norm and embedding
// The head's work buffers hold 5000 classes for 128 timestamp rows.
constexpr int64_t kMaxClasses = 5000;
// Encoder feed-forward rows live in encFfnBuf (240 rows of 4096); the decoder's gate/up rows
// in decGateUpBuf (512 rows of 12288), its SwiGLU rows in decSwiGLUBuf (512 rows of 6144).
constexpr int64_t kMaxEncoderFfn = 4096;
constexpr int64_t kMaxDecoderFfn = 6144;
constexpr int64_t kSwigluVector = 4;
constexpr uint32_t kSixBitBlock = 32;
constexpr int64_t kHalfBytes = 2;
// Ids the sequence embeds: the main vocabulary's ordinary tokens and the aligner's markers,
// up to the timestamp token 151705.
constexpr int64_t kMinEmbeddingRows = 151706;

// Counts upwards from layer 0 and stops at the first gap, so layers 0, 1 and 3 count as 2.
int64_t consecutiveLayers(const TensorTable& tensors, const std::string& prefix,
                          const std::string& suffix) {
  int64_t count = 0;
  while (tensors.contains(prefix + std::to_string(count) + suffix)) ++count;
  // Reporting at least one layer makes requirements list layer 0, so an absent stack surfaces as a
  // named missing tensor instead of an empty stack that passes.
  return std::max<int64_t>(count, 1);
}

// Yields a value only for a JSON integer from 1 to 2^32-1. An absent key, a string or a fraction
// such as 8.0 gives nullopt, which lets the caller try another key.
std::optional<uint64_t> unsignedSetting(const Json& root, const char* key) {
  auto it = root.find(key);
  if (it == root.end() || !it->is_number_integer()) return std::nullopt;
  // The sign is tested while the number is still signed, since converting -1 to uint64_t would
  // give 2^64-1.
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return std::nullopt;
  uint64_t value = it->get<uint64_t>();
  // Zero is refused because group sizes are used as divisors. The upper bound keeps the uint32_t
  // casts in applyAlignerConfig lossless.
  if (value == 0 || value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return value;
}

// A key that is present but unusable falls through just like an absent one: "encoder_bits": "8"
// beside "enc_bits": 6 gives 6.
uint64_t firstOf(const Json& root, const char* key, const char* fallbackKey, uint64_t fallback) {
  if (auto v = unsignedSetting(root, key)) return *v;
  if (auto v = unsignedSetting(root, fallbackKey)) return *v;
  return fallback;
}

// Whether rows of `columns` values can be quantised with `bits` in groups of `group`.
bool quantFits(uint32_t bits, uint32_t group, int64_t columns) {
  if (bits != 4 && bits != 6 && bits != 8) return false;
  // The zero test has to come first, as the remainder by group would otherwise divide by zero.
  if (group == 0 || columns <= 0 || columns % group != 0) return false;
  // Eight 4-bit values fill 32 bits, so this keeps each row a whole number of 32-bit words.
  if (bits == 4 && columns % 8 != 0) return false;
  // At 6 bits a block of 32 values takes 24 bytes, so a group of 64 takes 48 bytes and no group
  // ends inside a block.
  if (bits == 6 && group % kSixBitBlock != 0) return false;
  return true;
}

std::string encoderLayer(int64_t i, const char* suffix) {
  return "audio_tower.layers." + std::to_string(i) + suffix;
}
std::string decoderLayer(int64_t i, const char* suffix) {
  return "model.layers." + std::to_string(i) + suffix;
}

// Bytes each bound tensor must hold at least.
struct Requirement {
  std::string name;
  int64_t bytes;
  bool exact = true;  // a table may hold more rows than the ids it is read with
};

// Adds the tensors of one quantised matrix: packed weights, then one two-byte scale and one
// two-byte offset per group. For 1024 rows of 1024 columns at 4 bits in groups of 64, that is
// 524288 weight bytes and 32768 bytes each of scales and biases. The optional ".bias" is a
// different tensor, with one value per output row.
void addQuantized(std::vector<Requirement>& out, const std::string& name, int64_t rows,
                  int64_t columns, uint32_t bits, uint32_t group, bool bias) {
  out.push_back({name + ".weight", rows * columns * bits / 8});
  out.push_back({name + ".scales", rows * (columns / group) * kHalfBytes});
  out.push_back({name + ".biases", rows * (columns / group) * kHalfBytes});
  if (bias) out.push_back({name + ".bias", rows * kHalfBytes});
}

// Lists what the passes bind, so a tensor name or shape changed there must change here too. The
// order matters only for which faulty tensor gets reported first.
std::vector<Requirement> requirements(const AlignerSizes& s) {
  std::vector<Requirement> r;
  const int64_t ch = compute::kConvChannels, taps = 9;
  r.push_back({"audio_tower.conv2d1.weight", ch * 1 * taps * kHalfBytes});
  r.push_back({"audio_tower.conv2d1.bias", ch * kHalfBytes});
  for (const char* conv : {"audio_tower.conv2d2", "audio_tower.conv2d3"}) {
    r.push_back({std::string(conv) + ".weight", ch * ch * taps * kHalfBytes});
    r.push_back({std::string(conv) + ".bias", ch * kHalfBytes});
  }
  addQuantized(r, "audio_tower.conv_out", s.encDim, compute::kConvFlatWidth, s.encBits,
               s.encGroupSize, false);
  for (int64_t i = 0; i < s.encLayers; ++i) {
    for (const char* norm : {".self_attn_layer_norm", ".final_layer_norm"}) {
      r.push_back({encoderLayer(i, norm) + ".weight", s.encDim * kHalfBytes});
      r.push_back({encoderLayer(i, norm) + ".bias", s.encDim * kHalfBytes});
    }
    for (const char* p :
         {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.out_proj"})
      addQuantized(r, encoderLayer(i, p), s.encDim, s.encDim, s.encBits, s.encGroupSize, true);
    // The feed-forward pair mirrors each other: fc1 has encFfn rows of encDim columns, fc2 the
    // reverse.
    addQuantized(r, encoderLayer(i, ".fc1"), s.encFfn, s.encDim, s.encBits, s.encGroupSize, true);
    addQuantized(r, encoderLayer(i, ".fc2"), s.encDim, s.encFfn, s.encBits, s.encGroupSize, true);
  }
  r.push_back({"audio_tower.ln_post.weight", s.encDim * kHalfBytes});
  r.push_back({"audio_tower.ln_post.bias", s.encDim * kHalfBytes});
  addQuantized(r, "audio_tower.proj1", s.encDim, s.encDim, s.encBits, s.encGroupSize, true);
  // The last projection has decDim rows, so audio rows come out as wide as the token embeddings
  // they sit among.
  addQuantized(r, "audio_tower.proj2", s.decDim, s.encDim, s.encBits, s.encGroupSize, true);

  const size_t embedding = r.size();
  addQuantized(r, "model.embed_tokens", kMinEmbeddingRows, s.decDim, s.decBits, s.decGroupSize,
               false);
  // Relaxes just the embedding's weight, scales and biases, which were appended since the index
  // was taken; entries before and after keep the exact length test.
  for (size_t i = embedding; i < r.size(); ++i) r[i].exact = false;
  const int64_t qkv = compute::kDecoderQkvWidth, attn = compute::kDecoderQueryWidth;
  const int64_t headDim = compute::kDecoderHeadWidth;
  for (int64_t i = 0; i < s.decLayers; ++i) {
    r.push_back({decoderLayer(i, ".input_layernorm.weight"), s.decDim * kHalfBytes});
    // The query and key norms span one head's width, not the width of the whole projection.
    r.push_back({decoderLayer(i, ".self_attn.q_norm.weight"), headDim * kHalfBytes});
    r.push_back({decoderLayer(i, ".self_attn.k_norm.weight"), headDim * kHalfBytes});
    r.push_back({decoderLayer(i, ".post_attention_layernorm.weight"), s.decDim * kHalfBytes});
    addQuantized(r, decoderLayer(i, ".self_attn.qkv_proj"), qkv, s.decDim, s.decBits,
                 s.decGroupSize, false);
    addQuantized(r, decoderLayer(i, ".self_attn.o_proj"), s.decDim, attn, s.decBits, s.decGroupSize,
                 false);
    // Gate and up values share one matrix, hence twice decFfn rows: 6144 for the default 3072. The
    // down projection then reads decFfn columns.
    addQuantized(r, decoderLayer(i, ".mlp.gate_up_proj"), 2 * s.decFfn, s.decDim, s.decBits,
                 s.decGroupSize, false);
    addQuantized(r, decoderLayer(i, ".mlp.down_proj"), s.decDim, s.decFfn, s.decBits,
                 s.decGroupSize, false);
  }
  r.push_back({"model.norm.weight", s.decDim * kHalfBytes});
  addQuantized(r, "model.active_lm_head", s.classes, s.decDim, s.decBits, s.decGroupSize, false);
  return r;
}

}  // namespace

// Only kUnsupportedSize and kBadTensor put `detail` into the message; the other codes ignore it.
// The enumerator's number becomes the error code.
base::Error alignerError(AlignerError code, std::string_view detail) {
  std::string message;
  switch (code) {
    case AlignerError::kNoWeights:
      message = "ForcedAligner model.safetensors 없음";
      break;
    case AlignerError::kOpenFailed:
      message = "ForcedAligner 파일 열기 실패";
      break;
    case AlignerError::kPageAlignment:
      message = "ForcedAligner 정렬 오류";
      break;
    case AlignerError::kMmapFailed:
      message = "ForcedAligner mmap 실패";
      break;
    case AlignerError::kBufferWrap:
      message = "ForcedAligner Metal 버퍼 매핑 실패";
      break;
    case AlignerError::kUnsupportedSize:
      message = "ForcedAligner 지원하지 않는 모델 크기: " + std::string(detail);
      break;
    case AlignerError::kBadTensor:
      message = "ForcedAligner 텐서 오류: " + std::string(detail);
      break;
  }
  return base::Error{std::string(kAlignerErrorDomain), static_cast<int>(code), message};
}

// Bits, group sizes and decFfn are not read from shapes and keep the struct's defaults. The result
// is a fresh value, so settings have to be applied after this call.
AlignerSizes alignerSizesFromTensors(const TensorTable& tensors) {
  AlignerSizes s;
  s.encLayers = consecutiveLayers(tensors, "audio_tower.layers.", ".self_attn.q_proj.weight");
  s.decLayers = consecutiveLayers(tensors, "model.layers.", ".self_attn.qkv_proj.weight");
  auto dimOr = [&](const char* name, int64_t fallback) {
    int64_t d = firstDimension(tensors, name);
    return tensors.contains(name) && d > 0 ? d : fallback;
  };
  s.encDim = dimOr("audio_tower.ln_post.weight", kDefaultWidth);
  // The fallback uses encDim, which must therefore be set first: a width of 896 without fc1.bias
  // gives 3584.
  s.encFfn = dimOr("audio_tower.layers.0.fc1.bias", kFfnPerWidth * s.encDim);
  s.decDim = dimOr("model.norm.weight", kDefaultWidth);
  s.classes = dimOr("model.active_lm_head.weight", kDefaultClasses);
  s.encHeads = s.encDim / compute::kEncoderHeadWidth;
  return s;
}

// Each current value serves as its own fallback, so a setting that cannot be used leaves the size
// as it was.
void applyAlignerConfig(std::string_view json, AlignerSizes& s) {
  auto parsed = base::parse_strict_json(json);
  if (!parsed || !parsed->value.is_object()) return;
  const Json& root = parsed->value;
  s.encBits = uint32_t(firstOf(root, "encoder_bits", "enc_bits", s.encBits));
  s.encGroupSize = uint32_t(firstOf(root, "encoder_group_size", "enc_group_size", s.encGroupSize));
  s.decBits = uint32_t(firstOf(root, "bits", "dec_bits", s.decBits));
  s.decGroupSize = uint32_t(firstOf(root, "group_size", "dec_group_size", s.decGroupSize));
  if (auto ffn = unsignedSetting(root, "dec_ffn")) s.decFfn = int64_t(*ffn);
}

base::Result<void> checkAlignerSizes(const AlignerSizes& s) {
  auto refuse = [](const std::string& what) {
    return std::unexpected(alignerError(AlignerError::kUnsupportedSize, what));
  };
  if (s.encDim != kDefaultWidth && s.encDim != kEncoderWidthSmall)
    return refuse(fmt::format("encoder width {} (1024 or 896)", s.encDim));
  if (s.encFfn < 1 || s.encFfn > kMaxEncoderFfn)
    return refuse(
        fmt::format("encoder feed-forward width {} (at most {})", s.encFfn, kMaxEncoderFfn));
  if (s.decDim != kAlignerDecoderWidth)
    return refuse(fmt::format("decoder width {} (1024)", s.decDim));
  // The passes index the key and value cache buffers by layer number, so the layer count needs a
  // ceiling.
  if (s.decLayers > kDecoderLayers)
    return refuse(fmt::format("decoder layers {} (at most {})", s.decLayers, kDecoderLayers));
  // The SwiGLU pass runs decFfn / 4 threads per row, so a remainder would leave the last values of
  // each row uncomputed.
  if (s.decFfn < 1 || s.decFfn > kMaxDecoderFfn || s.decFfn % kSwigluVector != 0)
    return refuse(fmt::format("decoder feed-forward width {} (a multiple of 4, at most {})",
                              s.decFfn, kMaxDecoderFfn));
  if (s.classes < 1 || s.classes > kMaxClasses)
    return refuse(fmt::format("time classes {} (at most {})", s.classes, kMaxClasses));
  // These are the column counts of the encoder's quantised products; each must split into whole
  // groups. The 896 width with groups of 128 passes (7 groups), while groups of 256 fail.
  for (int64_t k : {int64_t(compute::kConvFlatWidth), s.encDim, s.encFfn}) {
    if (!quantFits(s.encBits, s.encGroupSize, k))
      return refuse(fmt::format("encoder {} bits in groups of {} for width {}", s.encBits,
                                s.encGroupSize, k));
  }
  // Likewise for the decoder: decDim feeds most products and the head, the query width feeds
  // o_proj, and decFfn feeds down_proj.
  for (int64_t k : {s.decDim, int64_t(compute::kDecoderQueryWidth), s.decFfn}) {
    if (!quantFits(s.decBits, s.decGroupSize, k))
      return refuse(fmt::format("decoder {} bits in groups of {} for width {}", s.decBits,
                                s.decGroupSize, k));
  }
  return base::ok();
}

// Stops at the first mismatch. A missing tensor is reported by name alone, one of the wrong length
// with both byte counts.
base::Result<void> checkAlignerTensors(const TensorTable& tensors, const AlignerSizes& sizes) {
  for (const Requirement& need : requirements(sizes)) {
    auto it = tensors.find(need.name);
    if (it == tensors.end())
      return std::unexpected(alignerError(AlignerError::kBadTensor, need.name));
    const int64_t have = it->second.length;
    // A short tensor is refused even when `exact` is off; that flag only permits surplus bytes.
    if (have < need.bytes || (need.exact && have != need.bytes))
      return std::unexpected(
          alignerError(AlignerError::kBadTensor,
                       fmt::format("{} ({} bytes, {} expected)", need.name, have, need.bytes)));
  }
  return base::ok();
}

// With the default sizes the middle part reads "enc=24L×1024 8bit/G64, dec=28L×1024 4bit/G64".
std::string formatAlignerLoadLine(std::string_view folderName, const AlignerSizes& s,
                                  double elapsedMs) {
  return fmt::format(
      "Loaded ForcedAligner ({}: enc={}L×{} {}bit/G{}, dec={}L×{} {}bit/G{}) into Metal GPU in "
      "{:.1f} ms",
      folderName, s.encLayers, s.encDim, s.encBits, s.encGroupSize, s.decLayers, s.decDim,
      s.decBits, s.decGroupSize, elapsedMs);
}

}  // namespace engine
