// Row normalisations: layer norm with weight and bias (audio encoder) and RMS norm with a
// weight (decoder). Items are rows. Statistics are taken in double so the result does not
// depend on the width's summation order.
#include <cmath>
#include <string>

#include "platform/compute/kernels/fast_variants.h"
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {
namespace {

// Normalises rows of half floats for four kernels, two layer norms and two RMS norms that differ
// within each pair only in width. An entry's prepare function fixes that width, checks the buffers
// against it and makes every row one work item. The range functions then take rows begin to end
// and read all they need from the plan. Rows share only the weight and bias, which are read and
// not written, so ranges can run on different threads in any order.
constexpr double kLayerNormEpsilon = 1e-5;  // audio encoder LayerNorm
constexpr double kRmsNormEpsilon = 1e-6;    // decoder RMSNorm

base::Result<void> prepare_layer_norm(const DispatchCall& call, KernelPlan& plan, uint32_t width) {
  auto rows = read_u32(call, layer_norm_binding::kRows);
  if (!rows) return std::unexpected(rows.error());
  // Widened to 64 bits before multiplying: 5,000,000 rows of 1024 are 5.12e9 elements, which no
  // longer fit in 32 bits.
  uint64_t bytes = uint64_t(*rows) * width * kHalfBytes;
  if (auto ok = need(call, layer_norm_binding::kIn, bytes); !ok) return ok;
  if (auto ok = need(call, layer_norm_binding::kWeight, width * kHalfBytes); !ok) return ok;
  if (auto ok = need(call, layer_norm_binding::kBias, width * kHalfBytes); !ok) return ok;
  if (auto ok = need(call, layer_norm_binding::kOut, bytes, true); !ok) return ok;
  // The plan is filled in only once every check has passed, so a refused dispatch leaves these
  // fields as they were.
  plan.rows = *rows;
  plan.width = width;
  plan.items = *rows;
  return {};
}

base::Result<void> prepare_layer_norm_1024(const DispatchCall& call, KernelPlan& plan) {
  return prepare_layer_norm(call, plan, 1024);
}
base::Result<void> prepare_layer_norm_896(const DispatchCall& call, KernelPlan& plan) {
  return prepare_layer_norm(call, plan, 896);
}

void layer_norm_generic(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* in = plan.b[layer_norm_binding::kIn].data;
  const uint8_t* weight = plan.b[layer_norm_binding::kWeight].data;
  const uint8_t* bias = plan.b[layer_norm_binding::kBias].data;
  uint8_t* out = plan.b[layer_norm_binding::kOut].data;
  size_t w = plan.width;
  // Holds the decoded row for the three passes below. The whole row is read before its first
  // output is stored, so in and out may be the same memory.
  std::vector<float> row(w);
  for (size_t r = begin; r < end; ++r) {
    double sum = 0.0;
    for (size_t j = 0; j < w; ++j) {
      row[j] = load_half(in, r * w + j);
      sum += row[j];
    }
    double mean = sum / double(w), squares = 0.0;
    for (size_t j = 0; j < w; ++j) squares += (row[j] - mean) * (row[j] - mean);
    // The epsilon keeps the root above zero. In a row of equal values squares is 0 and inverse
    // about 316, normed is 0 and the output is just the bias. With half the values 1 and half 3,
    // the mean is 2, the variance 1 and normed about -1 and 1.
    double inverse = 1.0 / std::sqrt(squares / double(w) + kLayerNormEpsilon);
    for (size_t j = 0; j < w; ++j) {
      double normed = (row[j] - mean) * inverse;
      store_half(out, r * w + j, float(normed * load_half(weight, j) + load_half(bias, j)));
    }
  }
}

base::Result<void> prepare_rms_norm(const DispatchCall& call, KernelPlan& plan, uint32_t width) {
  auto rows = read_u32(call, rms_norm_binding::kRows);
  if (!rows) return std::unexpected(rows.error());
  uint64_t bytes = uint64_t(*rows) * width * kHalfBytes;
  if (auto ok = need(call, rms_norm_binding::kIn, bytes); !ok) return ok;
  if (auto ok = need(call, rms_norm_binding::kWeight, width * kHalfBytes); !ok) return ok;
  if (auto ok = need(call, rms_norm_binding::kOut, bytes, true); !ok) return ok;
  plan.rows = *rows;
  plan.width = width;
  plan.items = *rows;
  return {};
}

base::Result<void> prepare_rms_norm_2048(const DispatchCall& call, KernelPlan& plan) {
  return prepare_rms_norm(call, plan, 2048);
}
base::Result<void> prepare_rms_norm_1024(const DispatchCall& call, KernelPlan& plan) {
  return prepare_rms_norm(call, plan, 1024);
}

// Scales each row by the inverse of its root mean square, with no mean subtracted and no bias. The
// row is decoded twice instead of being buffered; element j is stored only after its last read.
void rms_norm_generic(KernelPlan& plan, size_t begin, size_t end) {
  const uint8_t* in = plan.b[rms_norm_binding::kIn].data;
  const uint8_t* weight = plan.b[rms_norm_binding::kWeight].data;
  uint8_t* out = plan.b[rms_norm_binding::kOut].data;
  size_t w = plan.width;
  for (size_t r = begin; r < end; ++r) {
    double squares = 0.0;
    for (size_t j = 0; j < w; ++j) {
      double x = load_half(in, r * w + j);
      squares += x * x;
    }
    // A row of all 2s has mean square 4 and inverse about 0.5, so the output is about the weight
    // itself. A zero row gives inverse 1000 and stays zero.
    double inverse = 1.0 / std::sqrt(squares / double(w) + kRmsNormEpsilon);
    for (size_t j = 0; j < w; ++j)
      store_half(out, r * w + j, float(load_half(in, r * w + j) * inverse * load_half(weight, j)));
  }
}

// The nullptr after the generic function fills the pre_pass slot. Without it the AVX2 function,
// having the same type, would land there and run as a first pass. The avx512 slot stays null, so
// the AVX2 function serves that tier too.
const KernelEntry kEntries[] = {
    {KernelId::kLayerNorm1024, kernel_name(KernelId::kLayerNorm1024), SplitKind::kRows,
     prepare_layer_norm_1024, layer_norm_generic, nullptr, layer_norm_avx2},
    {KernelId::kLayerNorm896, kernel_name(KernelId::kLayerNorm896), SplitKind::kRows,
     prepare_layer_norm_896, layer_norm_generic, nullptr, layer_norm_avx2},
    {KernelId::kRmsNorm2048, kernel_name(KernelId::kRmsNorm2048), SplitKind::kRows,
     prepare_rms_norm_2048, rms_norm_generic, nullptr, rms_norm_avx2},
    {KernelId::kRmsNorm1024, kernel_name(KernelId::kRmsNorm1024), SplitKind::kRows,
     prepare_rms_norm_1024, rms_norm_generic, nullptr, rms_norm_avx2},
};

}  // namespace
}  // namespace platform::compute::kernels

namespace platform::compute {
const KernelEntry* norm_kernel_entries(size_t* count) {
  *count = std::size(kernels::kEntries);
  return kernels::kEntries;
}
}  // namespace platform::compute
