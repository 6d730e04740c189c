// Products with quantised weights: out = in x weight^T (+ bias), stored, passed through GELU,
// or added to what the output holds. The vector (one row) and tiled (many rows) kernels share
// the same arithmetic; items are output columns. The plain twin dequantises each weight row
// once for all input rows and sums in double; the fast variants (kernels_avx*.cc) read the
// input in the layouts the first pass prepares here (the one-row integer variant's is made
// inside its main pass), and differ from it by float32 rounding, except that integer variant,
// which also rounds the input (see fast_variants.h).
#include <algorithm>
#include <string>

#include "platform/compute/kernels/fast_variants.h"
#include "platform/compute/kernels/kernel_support.h"
#include "platform/compute/kernels/quantized_rows.h"

namespace platform::compute::kernels {
namespace {

base::Result<void> prepare_product(const DispatchCall& call, KernelPlan& plan) {
  auto record = read_record<ProductRecord>(call, product_binding::kRecord);
  if (!record) return std::unexpected(record.error());
  const ProductRecord& r = *record;
  if (r.mode > static_cast<uint32_t>(ProductMode::kAddToOut))
    return invalid("unknown mode " + std::to_string(r.mode));
  if (!quantized_shape_ok(r.bits, r.group_size, r.k))
    return invalid("bits " + std::to_string(r.bits) + " and group size " +
                   std::to_string(r.group_size) + " do not fit width " + std::to_string(r.k));
  uint64_t groups = r.k / r.group_size;
  if (auto ok = need(call, product_binding::kIn, uint64_t(r.m) * r.k * kHalfBytes); !ok) return ok;
  if (auto ok = need(call, product_binding::kWeight, r.n * packed_row_bytes(r.bits, r.k)); !ok)
    return ok;
  if (auto ok = need(call, product_binding::kScales, r.n * groups * kHalfBytes); !ok) return ok;
  if (auto ok = need(call, product_binding::kBiases, r.n * groups * kHalfBytes); !ok) return ok;
  if (r.has_bias != 0) {
    if (auto ok = need(call, product_binding::kBias, uint64_t(r.n) * kHalfBytes); !ok) return ok;
  }
  if (auto ok = need(call, product_binding::kOut, uint64_t(r.m) * r.n * kHalfBytes, true); !ok)
    return ok;
  plan.product = r;
  plan.items = r.n;
  plan.fast = plan.tier != SimdTier::kGeneric && r.group_size % kBlockValues == 0;
  if (plan.fast && r.m > kDirectMaxRows) {
    size_t blocks = (size_t(r.m) + kRowBlock - 1) / kRowBlock;
    plan.scratch.resize(blocks * r.k * kRowBlock);  // transposed row blocks
    plan.pre_items = blocks * ((r.k + kTransposeSlice - 1) / kTransposeSlice);
  } else if (plan.fast && int16_product_applies(r, plan.tier)) {
    // The main pass quantises the input itself (no first pass). Left unset: every float the
    // products read is written then. Room for the widened row too, should it not be finite.
    plan.int16_input = true;
    plan.quantised_input.wanted = true;
    plan.scratch.resize(std::max<size_t>(int16_input_layout(r).floats + groups, r.k));
  } else {
    plan.scratch.resize(size_t(r.m) * r.k);  // the input rows widened to float
    plan.pre_items = r.m;
  }
  return {};
}

// The weights, one packed row per output column (the items). Nothing for a record that does
// not describe a valid product: prepare refuses it later.
StreamHint product_stream(const DispatchCall& call) {
  auto record = read_record<ProductRecord>(call, product_binding::kRecord);
  const BoundBuffer& weight = call.bindings[product_binding::kWeight];
  if (!record || !weight.present ||
      !quantized_shape_ok(record->bits, record->group_size, record->k))
    return {};
  return {weight.data, weight.length, packed_row_bytes(record->bits, record->k), record->n};
}

// First pass. Plain: row after row. Fast with few rows: row after row, each 32-value block
// in unpacking order. Fast blocked: items are (row block, column slice), stored [k][32].
void widen_input(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* in = plan.b[product_binding::kIn].data;
  const ProductRecord& r = plan.product;
  size_t k = r.k;
  if (!plan.fast) {
    for (size_t i = begin * k; i < end * k; ++i) plan.scratch[i] = load_half(in, i);
    return;
  }
  if (r.m <= kDirectMaxRows) {
    if (plan.tier >= SimdTier::kAvx512)
      widen_rows_avx512(plan, begin, end);
    else
      widen_rows_avx2(plan, begin, end);
    return;
  }
  size_t slices = (k + kTransposeSlice - 1) / kTransposeSlice;
  for (size_t item = begin; item < end; ++item) {
    size_t block = item / slices, first = item % slices * kTransposeSlice;
    size_t last = std::min<size_t>(k, first + kTransposeSlice);
    float* dst = &plan.scratch[block * k * kRowBlock];
    size_t rows = std::min<size_t>(kRowBlock, r.m - block * kRowBlock);
    for (size_t row = 0; row < rows; ++row) {
      size_t source = (block * kRowBlock + row) * k;
      for (size_t i = first; i < last; ++i)
        dst[size_t(unpacked_position(r.bits, uint32_t(i))) * kRowBlock + row] =
            load_half(in, source + i);
    }
    // The last block's rows past the input are zeros (the scratch comes unset).
    for (size_t i = first; rows < kRowBlock && i < last; ++i)
      std::fill_n(dst + size_t(unpacked_position(r.bits, uint32_t(i))) * kRowBlock + rows,
                  kRowBlock - rows, 0.0f);
  }
}

}  // namespace

void product_generic(KernelPlan& plan, size_t begin, size_t end) {
  const ProductRecord& r = plan.product;
  const uint8_t* weight = plan.b[product_binding::kWeight].data;
  const uint8_t* scales = plan.b[product_binding::kScales].data;
  const uint8_t* biases = plan.b[product_binding::kBiases].data;
  const uint8_t* bias = plan.b[product_binding::kBias].data;
  uint8_t* out = plan.b[product_binding::kOut].data;
  uint64_t row_bytes = packed_row_bytes(r.bits, r.k);
  uint64_t group_bytes = uint64_t(r.k / r.group_size) * kHalfBytes;
  std::vector<float> w(r.k);
  for (size_t j = begin; j < end; ++j) {
    dequantize_row(weight + j * row_bytes, scales + j * group_bytes, biases + j * group_bytes,
                   r.bits, r.group_size, r.k, w.data());
    double add = r.has_bias != 0 ? load_half(bias, j) : 0.0;
    for (size_t m = 0; m < r.m; ++m) {
      const float* x = &plan.scratch[m * r.k];
      double sum = 0.0;
      for (size_t i = 0; i < r.k; ++i) sum += double(x[i]) * w[i];
      sum += add;
      size_t at = m * r.n + j;
      switch (static_cast<ProductMode>(r.mode)) {
        case ProductMode::kStore:
          store_half(out, at, float(sum));
          break;
        case ProductMode::kGeluAfterBias:
          store_half(out, at, gelu(float(sum)));
          break;
        case ProductMode::kAddToOut:
          store_half(out, at, float(load_half(out, at) + sum));
          break;
      }
    }
  }
}

namespace {

// The entry's RangeFn type takes the plan by non-const reference; the first pass writes the
// widened input into plan.scratch.
const KernelEntry kEntries[] = {
    {KernelId::kQuantizedGemv, kernel_name(KernelId::kQuantizedGemv), SplitKind::kOutputColumns,
     prepare_product, product_generic, widen_input, product_avx2, product_avx512, product_stream},
    {KernelId::kQuantizedMatmul, kernel_name(KernelId::kQuantizedMatmul), SplitKind::kOutputColumns,
     prepare_product, product_generic, widen_input, product_avx2, product_avx512, product_stream},
};

}  // namespace
}  // namespace platform::compute::kernels

namespace platform::compute {
const KernelEntry* product_kernel_entries(size_t* count) {
  *count = std::size(kernels::kEntries);
  return kernels::kEntries;
}
}  // namespace platform::compute
