// The kernels the compute layer provides, their names, the parameter records callers pass by
// value and the binding index of every argument. Thread-safe: constants and pure functions.
//
// Shared conventions (the reasons and sources are in engine/model/CONVENTIONS.md):
// - every activation, weight, norm and bias is fp16 ("half_bits"); ids are signed 32-bit;
// - quantised matrices are three bindings (packed values, fp16 scales, fp16 biases) with 4, 6
//   or 8 bits per value and value = scale * q + bias;
// - a binding is a buffer and a byte offset into it; a kernel only touches bytes inside the
//   bound buffer from that offset, and a dispatch whose sizes do not fit its buffers fails its
//   command buffer (kInvalidDispatch) instead of reading or writing outside them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::compute {

enum class KernelId : uint8_t {
  kConv2dS2K3Gelu,
  kConvTransposeFlatten,
  kAddPosAndStripPad,
  kAddPosAndStripPad896,
  kLayerNorm1024,
  kLayerNorm896,
  kRmsNorm2048,
  kRmsNorm1024,
  kQuantizedGemv,
  kQuantizedMatmul,
  kEncoderMhaSdpa,
  kEncoderMhaSdpa896,
  kFusedQkvNormRope,
  kFusedQkvNormRopeKv8,
  kDecoderGqaSdpa,
  kDecoderGqaSdpaKv8,
  kFusedSwigluVec4,
  kBuildCombinedEmbeds,
  kBuildCombinedEmbeds1024,
  kArgmaxRepPenalty,
};
inline constexpr size_t kKernelCount = 20;

// In the order of KernelId.
inline constexpr std::array<std::string_view, kKernelCount> kKernelNames = {
    "qwen_conv2d_s2_k3_gelu",
    "qwen_conv_transpose_flatten",
    "qwen_add_pos_and_strip_pad",
    "qwen_add_pos_and_strip_pad_896",
    "qwen_layer_norm_1024",
    "qwen_layer_norm_896",
    "qwen_rms_norm_2048",
    "qwen_rms_norm_1024",
    "qwen_quantized_gemv",
    "qwen_quantized_matmul",
    "qwen_encoder_mha_sdpa",
    "qwen_encoder_mha_sdpa_896",
    "korv_infinity_fused_qkv_norm_rope",
    "korv_infinity_fused_qkv_norm_rope_kv8",
    "qwen_decoder_gqa_sdpa",
    "qwen_decoder_gqa_sdpa_kv8",
    "korv_infinity_fused_swiglu_vec4",
    "qwen_build_combined_embeds",
    "qwen_build_combined_embeds_1024",
    "korv_infinity_argmax_rep_penalty",
};

constexpr std::string_view kernel_name(KernelId id) {
  return kKernelNames[static_cast<size_t>(id)];
}
std::optional<KernelId> find_kernel(std::string_view name);

// ---- Fixed shapes -------------------------------------------------------------------------

inline constexpr uint32_t kConvChannels = 480;
inline constexpr uint32_t kConvFlatWidth = 7680;   // 480 channels x 16 frequency rows
inline constexpr uint32_t kConvRowsPerChunk = 13;  // time steps of a chunk after 3 stride-2 convs
inline constexpr uint32_t kEncoderHeadWidth = 64;
inline constexpr uint32_t kDecoderQueryHeads = 16;
inline constexpr uint32_t kDecoderKvHeads = 8;
inline constexpr uint32_t kDecoderHeadWidth = 128;
inline constexpr uint32_t kDecoderQkvWidth =
    (kDecoderQueryHeads + 2 * kDecoderKvHeads) * kDecoderHeadWidth;                     // 4096
inline constexpr uint32_t kDecoderQueryWidth = kDecoderQueryHeads * kDecoderHeadWidth;  // 2048
inline constexpr uint32_t kDecoderKvWidth = kDecoderKvHeads * kDecoderHeadWidth;        // 1024
inline constexpr uint32_t kKvScaleBytesPerPosition = kDecoderKvHeads * 2;  // one fp16 per head
inline constexpr uint32_t kRecentIdSlots = 64;
inline constexpr uint32_t kVocabularySize = 151936;

// ---- Parameter records (bound with ComputeEncoder::set_value) ------------------------------

// qwen_conv2d_s2_k3_gelu: 3x3 convolution, stride 2, padding 1, bias, GELU, per chunk.
// Input chunk c: [in_ch][in_h][in_w]; output chunk c: [out_ch][out_h][out_w].
struct ConvRecord {
  uint32_t chunks, in_h, in_w, in_ch, out_h, out_w, out_ch;
};

enum class ProductMode : uint32_t {
  kStore = 0,          // out = in x weight^T (+ bias)
  kGeluAfterBias = 1,  // out = GELU(in x weight^T + bias)
  kAddToOut = 2,       // out += in x weight^T (+ bias)
};

// qwen_quantized_gemv / qwen_quantized_matmul. Weight: n rows of k values.
struct ProductRecord {
  uint32_t k;           // input width
  uint32_t n;           // output width
  uint32_t m;           // rows
  uint32_t bits;        // 4, 6 or 8
  uint32_t group_size;  // values per scale/bias group; divides k (a multiple of 32 for 6 bits)
  uint32_t has_bias;    // 0: binding kBias is not read
  uint32_t mode;        // ProductMode
};

// qwen_build_combined_embeds(_1024).
struct EmbedRecord {
  uint32_t rows;
  uint32_t audio_start;  // rows [audio_start, audio_end) take audio rows 0, 1, ...
  uint32_t audio_end;
  uint32_t bits;
  uint32_t group_size;
};

// korv_infinity_argmax_rep_penalty.
struct ArgmaxRecord {
  uint32_t active_count;  // logits per row
  uint32_t extra_count;   // extra candidate rows scored from the normed row (0 or 22)
  uint32_t reserved;      // 0
  float repetition_penalty;
  uint32_t write_slot;    // row r's winner goes to slot write_slot + r
  uint32_t recent_count;  // tokens produced so far, modulo kRecentIdSlots
  uint32_t dim_over_4;    // width of a normed row / 4
};

static_assert(sizeof(ConvRecord) == 28 && sizeof(ProductRecord) == 28 &&
              sizeof(EmbedRecord) == 20 && sizeof(ArgmaxRecord) == 28);

// ---- Binding indices ----------------------------------------------------------------------

namespace conv2d_binding {
inline constexpr uint32_t kIn = 0, kWeight = 1, kBias = 2, kOut = 3, kRecord = 4;
// Optional u32: the weight's layout (ConvWeightLayout); [out][in][3][3] when not bound.
inline constexpr uint32_t kWeightLayout = 5;
}  // namespace conv2d_binding

enum class ConvWeightLayout : uint32_t {
  kOutInHW = 0,  // [out_ch][in_ch][3][3], the published layout
  kOutHWIn = 1,  // [out_ch][3][3][in_ch], channels last
};

namespace flatten_binding {
inline constexpr uint32_t kIn = 0, kOut = 1, kChunks = 2;
}
namespace add_pos_binding {
inline constexpr uint32_t kConvRows = 0, kPositions = 1, kLengths = 2, kOffsets = 3, kOut = 4,
                          kChunks = 5;
}
namespace layer_norm_binding {
inline constexpr uint32_t kIn = 0, kWeight = 1, kBias = 2, kOut = 3, kRows = 4;
}
namespace rms_norm_binding {
inline constexpr uint32_t kIn = 0, kWeight = 1, kOut = 2, kRows = 3;
}
namespace product_binding {
inline constexpr uint32_t kIn = 0, kWeight = 1, kScales = 2, kBiases = 3, kBias = 4, kOut = 5,
                          kRecord = 6;
}
namespace encoder_sdpa_binding {
inline constexpr uint32_t kQ = 0, kK = 1, kV = 2, kOut = 3, kRows = 4, kWindow = 5;
}
namespace qkv_rope_binding {
inline constexpr uint32_t kQkv = 0, kQNorm = 1, kKNorm = 2, kStart = 3, kRows = 4, kQueries = 5,
                          kKCache = 6, kVCache = 7, kLimit = 8;
}
namespace qkv_rope_kv8_binding {
inline constexpr uint32_t kQkv = 0, kQNorm = 1, kKNorm = 2, kStart = 3, kRows = 4, kQueries = 5,
                          kKCache = 6, kVCache = 7, kKScales = 8, kVScales = 9, kLimit = 10;
}
namespace decoder_sdpa_binding {
inline constexpr uint32_t kQueries = 0, kKCache = 1, kVCache = 2, kOut = 3, kStart = 4, kRows = 5,
                          kLimit = 6;
}
namespace decoder_sdpa_kv8_binding {
inline constexpr uint32_t kQueries = 0, kKCache = 1, kVCache = 2, kKScales = 3, kVScales = 4,
                          kOut = 5, kStart = 6, kRows = 7, kLimit = 8;
}
namespace swiglu_binding {
inline constexpr uint32_t kGateUp = 0, kOut = 1, kFfnOver4 = 2;
}
namespace embeds_binding {
inline constexpr uint32_t kIds = 0, kWeight = 1, kScales = 2, kBiases = 3, kAudioRows = 4, kOut = 5,
                          kRecord = 6, kRowMap = 7;
}
namespace argmax_binding {
inline constexpr uint32_t kLogits = 0, kActiveIds = 1, kNormedRows = 2, kExtraRows = 3,
                          kExtraIds = 4, kRecentIds = 5, kSlots = 6, kRecord = 7;
}

}  // namespace platform::compute
