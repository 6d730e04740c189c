// Decoder helpers: the SwiGLU gate, the token embedding lookup with audio rows spliced in, and
// the greedy choice of each row's next token over the reduced vocabulary and the extra
// candidates. Items are rows.
#include <cmath>
#include <string>

#include "platform/compute/kernels/decoder_fast.h"
#include "platform/compute/kernels/kernel_support.h"
#include "platform/compute/kernels/quantized_rows.h"

namespace platform::compute::kernels {
namespace {

constexpr uint32_t kValuesPerVec4 = 4;
constexpr uint32_t kWidth2048 = 2048;
constexpr uint32_t kWidth1024 = 1024;

// ---- korv_infinity_fused_swiglu_vec4: a row of gate/up holds the F gate values, then the F
// up values; rows come from the grid's height. ----

base::Result<void> prepare_swiglu(const DispatchCall& call, KernelPlan& plan) {
  auto ffn4 = read_u32(call, swiglu_binding::kFfnOver4);
  if (!ffn4) return std::unexpected(ffn4.error());
  uint32_t rows = call.threads.y * call.threads.z;
  uint64_t ffn = uint64_t(*ffn4) * kValuesPerVec4;
  if (auto ok = need(call, swiglu_binding::kGateUp, rows * 2 * ffn * kHalfBytes); !ok) return ok;
  if (auto ok = need(call, swiglu_binding::kOut, rows * ffn * kHalfBytes, true); !ok) return ok;
  plan.ffn_over_4 = *ffn4;
  plan.rows = rows;
  plan.items = rows;
  return {};
}

void swiglu_generic(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* gate_up = plan.b[swiglu_binding::kGateUp].data;
  uint8_t* out = plan.b[swiglu_binding::kOut].data;
  size_t ffn = size_t(plan.ffn_over_4) * kValuesPerVec4;
  for (size_t r = begin; r < end; ++r) {
    for (size_t i = 0; i < ffn; ++i) {
      float gate = load_half(gate_up, r * 2 * ffn + i);
      float up = load_half(gate_up, r * 2 * ffn + ffn + i);
      store_half(out, r * ffn + i, silu(gate) * up);
    }
  }
}

// ---- qwen_build_combined_embeds(_1024) ----
// The row of id x is rowMap[x] when a row map is bound, else x itself; an id outside the map
// or a row outside the bound table fails the dispatch.

base::Result<void> prepare_embeds(const DispatchCall& call, KernelPlan& plan, uint32_t width) {
  auto record = read_record<EmbedRecord>(call, embeds_binding::kRecord);
  if (!record) return std::unexpected(record.error());
  const EmbedRecord& r = *record;
  if (!quantized_shape_ok(r.bits, r.group_size, width))
    return invalid("bits " + std::to_string(r.bits) + " and group size " +
                   std::to_string(r.group_size) + " do not fit width " + std::to_string(width));
  if (r.audio_start < r.audio_end && r.audio_end > r.rows)
    return invalid("audio rows " + std::to_string(r.audio_start) + ".." +
                   std::to_string(r.audio_end) + " outside " + std::to_string(r.rows) + " rows");
  uint64_t row_bytes = uint64_t(width) * kHalfBytes;
  if (auto ok = need(call, embeds_binding::kIds, uint64_t(r.rows) * 4); !ok) return ok;
  if (auto ok = need(call, embeds_binding::kOut, r.rows * row_bytes, true); !ok) return ok;
  if (r.audio_end > r.audio_start) {
    if (auto ok = need(call, embeds_binding::kAudioRows, (r.audio_end - r.audio_start) * row_bytes);
        !ok)
      return ok;
  }
  for (uint32_t index :
       {embeds_binding::kWeight, embeds_binding::kScales, embeds_binding::kBiases}) {
    if (auto ok = need(call, index, 0); !ok) return ok;
  }
  // Every table row the ids name must lie inside the bound table buffers.
  const BoundBuffer& map = call.bindings[embeds_binding::kRowMap];
  uint64_t packed = packed_row_bytes(r.bits, width);
  uint64_t group_bytes = uint64_t(width / r.group_size) * kHalfBytes;
  uint64_t table_rows = std::min({call.bindings[embeds_binding::kWeight].length / packed,
                                  call.bindings[embeds_binding::kScales].length / group_bytes,
                                  call.bindings[embeds_binding::kBiases].length / group_bytes});
  for (uint32_t row = 0; row < r.rows; ++row) {
    if (row >= r.audio_start && row < r.audio_end) continue;
    int32_t id = load_i32(call.bindings[embeds_binding::kIds].data, row);
    int64_t table_row = id;
    if (map.present) {
      if (id < 0 || uint64_t(id) >= map.length / 4)
        return invalid("token id " + std::to_string(id) + " outside the row map");
      table_row = load_i32(map.data, size_t(id));
    }
    if (table_row < 0 || uint64_t(table_row) >= table_rows)
      return invalid("embedding row " + std::to_string(table_row) + " of token id " +
                     std::to_string(id) + " outside the table");
  }
  plan.embed = r;
  plan.width = width;
  plan.items = r.rows;
  return {};
}

base::Result<void> prepare_embeds_2048(const DispatchCall& call, KernelPlan& plan) {
  return prepare_embeds(call, plan, kWidth2048);
}
base::Result<void> prepare_embeds_1024(const DispatchCall& call, KernelPlan& plan) {
  return prepare_embeds(call, plan, kWidth1024);
}

}  // namespace

void embeds_generic(KernelPlan& plan, size_t begin, size_t end) {
  const EmbedRecord& r = plan.embed;
  const uint8_t* ids = plan.b[embeds_binding::kIds].data;
  const uint8_t* audio = plan.b[embeds_binding::kAudioRows].data;
  const BoundBuffer& map = plan.b[embeds_binding::kRowMap];
  uint8_t* out = plan.b[embeds_binding::kOut].data;
  size_t w = plan.width;
  uint64_t packed = packed_row_bytes(r.bits, w);
  uint64_t group_bytes = uint64_t(w / r.group_size) * kHalfBytes;
  std::vector<float> values(w);
  for (size_t row = begin; row < end; ++row) {
    if (row >= r.audio_start && row < r.audio_end) {
      std::memcpy(out + row * w * kHalfBytes, audio + (row - r.audio_start) * w * kHalfBytes,
                  w * kHalfBytes);
      continue;
    }
    int32_t id = load_i32(ids, row);
    size_t table_row = map.present ? size_t(load_i32(map.data, size_t(id))) : size_t(id);
    dequantize_row(plan.b[embeds_binding::kWeight].data + table_row * packed,
                   plan.b[embeds_binding::kScales].data + table_row * group_bytes,
                   plan.b[embeds_binding::kBiases].data + table_row * group_bytes, r.bits,
                   r.group_size, uint32_t(w), values.data());
    for (size_t j = 0; j < w; ++j) store_half(out, row * w + j, values[j]);
  }
}

namespace {

// ---- korv_infinity_argmax_rep_penalty ----
// Scores: row r's logits for active index i (token activeIds[i]), then for each extra
// candidate e the dot product of the row's normed values with extra row e (token extraIds[e]).
// A token in the recent window has its score divided by the penalty when positive and
// multiplied by it otherwise (no change at 1.0). The highest score wins; ties keep the
// earlier candidate; NaN never wins (a row of NaN only gives active index 0). The winner goes
// to slot write_slot + r; with a write slot above 0 (a decode step) also to slot 0 and into
// the recent window at recent_count.

base::Result<void> prepare_argmax(const DispatchCall& call, KernelPlan& plan) {
  auto record = read_record<ArgmaxRecord>(call, argmax_binding::kRecord);
  if (!record) return std::unexpected(record.error());
  const ArgmaxRecord& a = *record;
  uint32_t rows = call.groups.y * call.groups.z;
  if (a.active_count == 0 && a.extra_count == 0) return invalid("no candidates");
  if (a.recent_count >= kRecentIdSlots) return invalid("recent count not below 64");
  uint64_t dim = uint64_t(a.dim_over_4) * 4;
  if (auto ok = need(call, argmax_binding::kLogits, uint64_t(rows) * a.active_count * kHalfBytes);
      !ok)
    return ok;
  if (auto ok = need(call, argmax_binding::kActiveIds, uint64_t(a.active_count) * 4); !ok)
    return ok;
  if (a.extra_count > 0) {
    if (auto ok = need(call, argmax_binding::kNormedRows, rows * dim * kHalfBytes); !ok) return ok;
    if (auto ok = need(call, argmax_binding::kExtraRows, a.extra_count * dim * kHalfBytes); !ok)
      return ok;
    if (auto ok = need(call, argmax_binding::kExtraIds, uint64_t(a.extra_count) * 4); !ok)
      return ok;
  }
  if (auto ok = need(call, argmax_binding::kRecentIds, kRecentIdSlots * 4, a.write_slot > 0); !ok)
    return ok;
  if (auto ok = need(call, argmax_binding::kSlots, (uint64_t(a.write_slot) + rows) * 4, true); !ok)
    return ok;
  if (a.write_slot > 0 && rows != 1) return invalid("a decode step scores one row");
  plan.argmax = a;
  plan.rows = rows;
  plan.items = rows;
  return {};
}

}  // namespace

void argmax_generic(KernelPlan& plan, size_t begin, size_t end) {
  const ArgmaxRecord& a = plan.argmax;
  const uint8_t* logits = plan.b[argmax_binding::kLogits].data;
  const uint8_t* active = plan.b[argmax_binding::kActiveIds].data;
  const uint8_t* normed = plan.b[argmax_binding::kNormedRows].data;
  const uint8_t* extra = plan.b[argmax_binding::kExtraRows].data;
  const uint8_t* extra_ids = plan.b[argmax_binding::kExtraIds].data;
  uint8_t* recent = plan.b[argmax_binding::kRecentIds].data;
  uint8_t* slots = plan.b[argmax_binding::kSlots].data;
  size_t dim = size_t(a.dim_over_4) * 4;
  auto penalised = [&](int32_t id, double score) {
    if (a.repetition_penalty == 1.0f) return score;
    for (uint32_t i = 0; i < kRecentIdSlots; ++i) {
      if (load_i32(recent, i) == id)
        return score > 0 ? score / a.repetition_penalty : score * a.repetition_penalty;
    }
    return score;
  };
  for (size_t r = begin; r < end; ++r) {
    int32_t best_id = a.active_count > 0 ? load_i32(active, 0) : load_i32(extra_ids, 0);
    double best = -INFINITY;
    bool found = false;
    auto offer = [&](int32_t id, double score) {
      if (std::isnan(score)) return;
      if (!found || score > best) {
        best = score;
        best_id = id;
        found = true;
      }
    };
    for (size_t i = 0; i < a.active_count; ++i) {
      int32_t id = load_i32(active, i);
      offer(id, penalised(id, load_half(logits, r * a.active_count + i)));
    }
    for (size_t e = 0; e < a.extra_count; ++e) {
      double dot = 0.0;
      for (size_t d = 0; d < dim; ++d)
        dot += double(load_half(normed, r * dim + d)) * load_half(extra, e * dim + d);
      int32_t id = load_i32(extra_ids, e);
      offer(id, penalised(id, dot));
    }
    store_i32(slots, a.write_slot + r, best_id);
    if (a.write_slot > 0) {
      store_i32(slots, 0, best_id);
      store_i32(recent, a.recent_count, best_id);
    }
  }
}

namespace {

const KernelEntry kEntries[] = {
    {KernelId::kFusedSwigluVec4, kernel_name(KernelId::kFusedSwigluVec4), SplitKind::kRows,
     prepare_swiglu, swiglu_generic, nullptr, swiglu_avx2, swiglu_avx512},
    {KernelId::kBuildCombinedEmbeds, kernel_name(KernelId::kBuildCombinedEmbeds), SplitKind::kRows,
     prepare_embeds_2048, embeds_generic, nullptr, embeds_avx2},
    {KernelId::kBuildCombinedEmbeds1024, kernel_name(KernelId::kBuildCombinedEmbeds1024),
     SplitKind::kRows, prepare_embeds_1024, embeds_generic, nullptr, embeds_avx2},
    {KernelId::kArgmaxRepPenalty, kernel_name(KernelId::kArgmaxRepPenalty), SplitKind::kRows,
     prepare_argmax, argmax_generic, nullptr, argmax_avx2, argmax_avx512},
};

}  // namespace
}  // namespace platform::compute::kernels

namespace platform::compute {
const KernelEntry* decoder_kernel_entries(size_t* count) {
  *count = std::size(kernels::kEntries);
  return kernels::kEntries;
}
}  // namespace platform::compute
