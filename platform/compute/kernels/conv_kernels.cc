// Audio front end: the strided 3x3 convolution with GELU, the flattening of its output into
// one row per time step, and the position add that also drops the padding rows of chunks.
#include <string>

#include "platform/compute/kernels/decoder_fast.h"
#include "platform/compute/kernels/fast_variants.h"
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

constexpr uint32_t kTaps = 3;
constexpr uint32_t kConvFreqRows = kConvFlatWidth / kConvChannels;  // 16
constexpr uint32_t kWidth1024 = 1024;
constexpr uint32_t kWidth896 = 896;

// Output size of stride 2, padding 1, 3 taps.
uint32_t strided_size(uint32_t in) {
  return (in + 1) / 2;
}

constexpr size_t kChannelBlock = 8;  // output channels computed together

size_t widened_weight_count(const ConvRecord& r) {
  return size_t(r.out_ch) * r.in_ch * kTaps * kTaps;
}
// A widened input plane with one zero row and column on every side; stride 2 with 3 taps
// reads up to row 2 * (out_h - 1) + 2 <= in_h + 1, inside the border.
size_t padded_plane(const ConvRecord& r) {
  return (size_t(r.in_h) + 2) * (size_t(r.in_w) + 2);
}
size_t channel_blocks(const ConvRecord& r) {
  return (r.out_ch + kChannelBlock - 1) / kChannelBlock;
}

// ---- qwen_conv2d_s2_k3_gelu: items are (chunk, block of output channels) ----

base::Result<void> prepare_conv2d(const DispatchCall& call, KernelPlan& plan) {
  auto record = read_record<ConvRecord>(call, conv2d_binding::kRecord);
  if (!record) return std::unexpected(record.error());
  const ConvRecord& r = *record;
  if (r.in_h == 0 || r.in_w == 0 || r.in_ch == 0 || r.out_ch == 0)
    return invalid("empty convolution shape");
  if (r.out_h != strided_size(r.in_h) || r.out_w != strided_size(r.in_w))
    return invalid("output size does not follow stride 2 with padding 1");
  uint32_t layout = static_cast<uint32_t>(ConvWeightLayout::kOutInHW);
  if (call.bindings[conv2d_binding::kWeightLayout].present) {
    auto value = read_u32(call, conv2d_binding::kWeightLayout);
    if (!value) return std::unexpected(value.error());
    layout = *value;
    if (layout > static_cast<uint32_t>(ConvWeightLayout::kOutHWIn))
      return invalid("unknown weight layout " + std::to_string(layout));
  }
  uint64_t in_plane = uint64_t(r.in_h) * r.in_w;
  uint64_t out_plane = uint64_t(r.out_h) * r.out_w;
  if (auto ok = need(call, conv2d_binding::kIn, r.chunks * r.in_ch * in_plane * kHalfBytes); !ok)
    return ok;
  if (auto ok = need(call, conv2d_binding::kWeight,
                     uint64_t(r.out_ch) * r.in_ch * kTaps * kTaps * kHalfBytes);
      !ok)
    return ok;
  if (auto ok = need(call, conv2d_binding::kBias, uint64_t(r.out_ch) * kHalfBytes); !ok) return ok;
  if (auto ok =
          need(call, conv2d_binding::kOut, r.chunks * r.out_ch * out_plane * kHalfBytes, true);
      !ok)
    return ok;
  plan.conv = r;
  plan.layout = layout;
  // Every tier above the plain one has a fast variant, so the plain twin never sees a fast
  // plan.
  plan.fast = plan.tier != SimdTier::kGeneric;
  if (plan.fast) {
    // Fast variants read the fp16 input where it is; only the weights are widened.
    size_t tiles = (size_t(out_plane) + kRowBlock - 1) / kRowBlock;
    plan.items = size_t(r.chunks) * tiles;
    plan.scratch.assign(widened_weight_count(r), 0.0f);
    plan.pre_items = r.out_ch;
    return {};
  }
  plan.items = size_t(r.chunks) * channel_blocks(r);
  // First pass: the weights are widened into [out][in][ky][kx] floats, whatever their layout,
  // and the input planes into floats with a zero border after them, so the main pass needs
  // no bounds checks.
  plan.scratch.assign(widened_weight_count(r) + size_t(r.chunks) * r.in_ch * padded_plane(r), 0.0f);
  plan.pre_items = size_t(r.out_ch) + size_t(r.chunks) * r.in_ch;
  return {};
}

// Items 0..out_ch-1 widen one output channel's weights, the rest one input plane each.
void conv2d_widen(KernelPlan& plan, size_t begin, size_t end) {
  const ConvRecord& r = plan.conv;
  const uint8_t* w = plan.b[conv2d_binding::kWeight].data;
  const uint8_t* in = plan.b[conv2d_binding::kIn].data;
  bool channels_last = plan.layout == static_cast<uint32_t>(ConvWeightLayout::kOutHWIn);
  size_t in_plane = size_t(r.in_h) * r.in_w, padded_w = size_t(r.in_w) + 2;
  for (size_t item = begin; item < end; ++item) {
    if (item >= r.out_ch) {
      size_t plane = item - r.out_ch;
      float* dst = &plan.scratch[widened_weight_count(r) + plane * padded_plane(r)];
      for (size_t y = 0; y < r.in_h; ++y)
        for (size_t x = 0; x < r.in_w; ++x)
          dst[(y + 1) * padded_w + x + 1] = load_half(in, plane * in_plane + y * r.in_w + x);
      continue;
    }
    size_t co = item;
    for (uint32_t ci = 0; ci < r.in_ch; ++ci) {
      for (uint32_t tap = 0; tap < kTaps * kTaps; ++tap) {
        size_t source = channels_last ? (co * kTaps * kTaps + tap) * r.in_ch + ci
                                      : (co * r.in_ch + ci) * kTaps * kTaps + tap;
        plan.scratch[(co * r.in_ch + ci) * kTaps * kTaps + tap] = load_half(w, source);
      }
    }
  }
}

// An item is one chunk and a block of kChannelBlock output channels, which share every load
// of the input; the accumulators are [output pixel][channel of the block].
void conv2d_generic(KernelPlan& plan, size_t begin, size_t end) {
  const ConvRecord& r = plan.conv;
  const float* in = &plan.scratch[widened_weight_count(r)];
  const float* weights = plan.scratch.data();
  const uint8_t* bias = plan.b[conv2d_binding::kBias].data;
  uint8_t* out = plan.b[conv2d_binding::kOut].data;
  size_t out_plane = size_t(r.out_h) * r.out_w, padded_w = size_t(r.in_w) + 2;
  std::vector<float> acc(out_plane * kChannelBlock);
  for (size_t item = begin; item < end; ++item) {
    size_t chunk = item / channel_blocks(r);
    size_t first = item % channel_blocks(r) * kChannelBlock;
    size_t count = std::min<size_t>(kChannelBlock, r.out_ch - first);
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (uint32_t ci = 0; ci < r.in_ch; ++ci) {
      const float* plane = in + (chunk * r.in_ch + ci) * padded_plane(r);
      for (uint32_t ky = 0; ky < kTaps; ++ky) {
        for (uint32_t kx = 0; kx < kTaps; ++kx) {
          float w[kChannelBlock] = {};
          for (size_t b = 0; b < count; ++b)
            w[b] = weights[((first + b) * r.in_ch + ci) * kTaps * kTaps + ky * kTaps + kx];
          for (uint32_t oy = 0; oy < r.out_h; ++oy) {
            const float* row = plane + (size_t(oy) * 2 + ky) * padded_w + kx;
            float* a = &acc[size_t(oy) * r.out_w * kChannelBlock];
            for (uint32_t ox = 0; ox < r.out_w; ++ox) {
              float x = row[size_t(ox) * 2];
              for (size_t b = 0; b < kChannelBlock; ++b) a[ox * kChannelBlock + b] += w[b] * x;
            }
          }
        }
      }
    }
    for (size_t b = 0; b < count; ++b) {
      float add = load_half(bias, first + b);
      size_t base = (chunk * r.out_ch + first + b) * out_plane;
      for (size_t i = 0; i < out_plane; ++i)
        store_half(out, base + i, gelu(acc[i * kChannelBlock + b] + add));
    }
  }
}

// ---- qwen_conv_transpose_flatten: items are output rows (chunk, time step) ----
// Input chunk: [480 channels][16 frequency rows][13 time steps]; output row t of a chunk holds
// value (channel * 16 + frequency) = input [channel][frequency][t].

base::Result<void> prepare_flatten(const DispatchCall& call, KernelPlan& plan) {
  auto chunks = read_u32(call, flatten_binding::kChunks);
  if (!chunks) return std::unexpected(chunks.error());
  uint64_t bytes = uint64_t(*chunks) * kConvRowsPerChunk * kConvFlatWidth * kHalfBytes;
  if (auto ok = need(call, flatten_binding::kIn, bytes); !ok) return ok;
  if (auto ok = need(call, flatten_binding::kOut, bytes, true); !ok) return ok;
  plan.chunks = *chunks;
  plan.items = size_t(*chunks) * kConvRowsPerChunk;
  return {};
}

void flatten_generic(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* in = plan.b[flatten_binding::kIn].data;
  uint8_t* out = plan.b[flatten_binding::kOut].data;
  for (size_t row = begin; row < end; ++row) {
    size_t chunk = row / kConvRowsPerChunk, t = row % kConvRowsPerChunk;
    const uint8_t* src = in + chunk * kConvRowsPerChunk * kConvFlatWidth * kHalfBytes;
    uint8_t* dst = out + row * kConvFlatWidth * kHalfBytes;
    for (uint32_t c = 0; c < kConvChannels; ++c) {
      for (uint32_t f = 0; f < kConvFreqRows; ++f) {
        size_t from = (size_t(c) * kConvFreqRows + f) * kConvRowsPerChunk + t;
        std::memcpy(dst + (size_t(c) * kConvFreqRows + f) * kHalfBytes, src + from * kHalfBytes,
                    kHalfBytes);
      }
    }
  }
}

// ---- qwen_add_pos_and_strip_pad(_896): items are chunks ----

base::Result<void> prepare_add_pos(const DispatchCall& call, KernelPlan& plan, uint32_t width) {
  auto chunks = read_u32(call, add_pos_binding::kChunks);
  if (!chunks) return std::unexpected(chunks.error());
  uint32_t c = *chunks;
  uint64_t row_bytes = uint64_t(width) * kHalfBytes;
  if (auto ok = need(call, add_pos_binding::kConvRows, c * kConvRowsPerChunk * row_bytes); !ok)
    return ok;
  if (auto ok = need(call, add_pos_binding::kPositions, kConvRowsPerChunk * row_bytes); !ok)
    return ok;
  if (auto ok = need(call, add_pos_binding::kLengths, uint64_t(c) * 4); !ok) return ok;
  if (auto ok = need(call, add_pos_binding::kOffsets, uint64_t(c) * 4); !ok) return ok;
  uint64_t out_rows = 0;
  for (uint32_t i = 0; i < c; ++i) {
    auto length = static_cast<uint32_t>(load_i32(call.bindings[add_pos_binding::kLengths].data, i));
    auto offset = static_cast<uint32_t>(load_i32(call.bindings[add_pos_binding::kOffsets].data, i));
    if (length > kConvRowsPerChunk)
      return invalid("chunk " + std::to_string(i) + " length " + std::to_string(length) +
                     " above " + std::to_string(kConvRowsPerChunk));
    out_rows = std::max(out_rows, uint64_t(offset) + length);
  }
  if (auto ok = need(call, add_pos_binding::kOut, out_rows * row_bytes, true); !ok) return ok;
  plan.chunks = c;
  plan.width = width;
  plan.items = c;
  return {};
}

base::Result<void> prepare_add_pos_1024(const DispatchCall& call, KernelPlan& plan) {
  return prepare_add_pos(call, plan, kWidth1024);
}
base::Result<void> prepare_add_pos_896(const DispatchCall& call, KernelPlan& plan) {
  return prepare_add_pos(call, plan, kWidth896);
}

void add_pos_generic(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* conv = plan.b[add_pos_binding::kConvRows].data;
  const uint8_t* pos = plan.b[add_pos_binding::kPositions].data;
  const uint8_t* lengths = plan.b[add_pos_binding::kLengths].data;
  const uint8_t* offsets = plan.b[add_pos_binding::kOffsets].data;
  uint8_t* out = plan.b[add_pos_binding::kOut].data;
  size_t w = plan.width;
  for (size_t c = begin; c < end; ++c) {
    auto length = static_cast<uint32_t>(load_i32(lengths, c));
    auto offset = static_cast<uint32_t>(load_i32(offsets, c));
    for (uint32_t t = 0; t < length; ++t) {
      size_t src = (c * kConvRowsPerChunk + t) * w, dst = (size_t(offset) + t) * w;
      for (size_t j = 0; j < w; ++j)
        store_half(out, dst + j, load_half(conv, src + j) + load_half(pos, t * w + j));
    }
  }
}

const KernelEntry kEntries[] = {
    {KernelId::kConv2dS2K3Gelu, kernel_name(KernelId::kConv2dS2K3Gelu), SplitKind::kChunkChannels,
     prepare_conv2d, conv2d_generic, conv2d_widen, conv2d_avx2, conv2d_avx512},
    {KernelId::kConvTransposeFlatten, kernel_name(KernelId::kConvTransposeFlatten),
     SplitKind::kRows, prepare_flatten, flatten_generic},
    {KernelId::kAddPosAndStripPad, kernel_name(KernelId::kAddPosAndStripPad), SplitKind::kRows,
     prepare_add_pos_1024, add_pos_generic, nullptr, add_pos_avx2},
    {KernelId::kAddPosAndStripPad896, kernel_name(KernelId::kAddPosAndStripPad896),
     SplitKind::kRows, prepare_add_pos_896, add_pos_generic, nullptr, add_pos_avx2},
};

}  // namespace
}  // namespace platform::compute::kernels

namespace platform::compute {
const KernelEntry* conv_kernel_entries(size_t* count) {
  *count = std::size(kernels::kEntries);
  return kernels::kEntries;
}
}  // namespace platform::compute
