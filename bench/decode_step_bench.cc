// One decode step composed of the decoder's real kernels through the compute layer's public
// path, at three cache positions with fp16 and 8-bit caches, beside the bandwidth bound of the
// bytes the step reads.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/kernel_bench_support.h"
#include "platform/compute/command_queue.h"
#include "platform/compute/device.h"
#include "platform/compute/kernel_ids.h"

namespace {

namespace pc = platform::compute;
using kernel_bench::fill_halves;
using kernel_bench::kGiga;
using kernel_bench::kGroupSize;
using kernel_bench::make_matrix;
using kernel_bench::Matrix;
using kernel_bench::time_iterations;
using kernel_bench::Timing;

// One decode step composed of the kernels the decoder runs per token, in one command buffer:
// per layer RMS norm, query/key/value gemv, q/k norm with rotation and cache write, attention
// over the cache, output gemv added to the hidden row, RMS norm, gate/up gemv, SwiGLU, down
// gemv added; then the final norm (the output head and argmax are left out). Weights are
// 4-bit in groups of 64. The bound is the bytes the step must read (weights and the cache up
// to the position) at the measured read bandwidth.
constexpr uint32_t kDecoderLayers = 28;
constexpr uint32_t kCachePositions = 512;
constexpr uint32_t kStepBits = 4;
constexpr double kStepMinSeconds = 0.5;

struct ModelSize {
  const char* name;
  uint32_t dim, ffn;
};

struct DecoderWeights {
  std::vector<Matrix> qkv, o, gate_up, down;
  size_t bytes = 0;
};

const DecoderWeights& decoder_weights(const ModelSize& size) {
  static std::vector<std::pair<uint32_t, std::unique_ptr<DecoderWeights>>> made;
  for (auto& [dim, weights] : made)
    if (dim == size.dim) return *weights;
  auto device = pc::Device::system_default();
  auto weights = std::make_unique<DecoderWeights>();
  for (uint32_t l = 0; l < kDecoderLayers; ++l) {
    weights->qkv.push_back(make_matrix(*device, size.dim, pc::kDecoderQkvWidth, kStepBits, l));
    weights->o.push_back(
        make_matrix(*device, pc::kDecoderQueryWidth, size.dim, kStepBits, l + 100));
    weights->gate_up.push_back(make_matrix(*device, size.dim, 2 * size.ffn, kStepBits, l + 200));
    weights->down.push_back(make_matrix(*device, size.ffn, size.dim, kStepBits, l + 300));
    for (const auto* list : {&weights->qkv, &weights->o, &weights->gate_up, &weights->down})
      weights->bytes += list->back().bytes;
  }
  made.emplace_back(size.dim, std::move(weights));
  return *made.back().second;
}

std::shared_ptr<pc::Buffer> half_buffer(const pc::Device& device, size_t count, float value) {
  auto buffer = *device.make_buffer(count * 2);
  fill_halves(static_cast<uint8_t*>(buffer->contents()), count, value);
  return buffer;
}

// Commits the step and waits for it; a failed buffer ends the benchmark with its message.
bool run_to_completion(pc::CommandBuffer& command_buffer, benchmark::State& state) {
  command_buffer.commit();
  command_buffer.wait_until_completed();
  if (auto error = command_buffer.error()) {
    state.SkipWithError(error->message.c_str());
    return false;
  }
  return true;
}

// Bytes every layer's attention reads from its key and value caches up to `position`,
// the 8-bit form's per-head fp16 scales included.
size_t cache_read_bytes(bool int8, uint32_t position) {
  size_t per_position = pc::kDecoderKvWidth * (int8 ? 1 : 2) + (int8 ? pc::kDecoderKvHeads * 2 : 0);
  return size_t(kDecoderLayers) * (position + 1) * per_position * 2;
}

// Every layer's key and value cache, with the 8-bit form's per-head scales.
struct KvCaches {
  bool int8 = false;
  std::vector<std::shared_ptr<pc::Buffer>> k, v, k_scales, v_scales;
};

KvCaches make_kv_caches(const pc::Device& device, bool int8) {
  KvCaches caches;
  caches.int8 = int8;
  const size_t element = int8 ? 1 : 2;
  for (uint32_t l = 0; l < kDecoderLayers; ++l) {
    caches.k.push_back(
        half_buffer(device, kCachePositions * pc::kDecoderKvWidth * element / 2, 0.01f));
    caches.v.push_back(
        half_buffer(device, kCachePositions * pc::kDecoderKvWidth * element / 2, 0.01f));
    caches.k_scales.push_back(half_buffer(device, kCachePositions * pc::kDecoderKvHeads, 0.01f));
    caches.v_scales.push_back(half_buffer(device, kCachePositions * pc::kDecoderKvHeads, 0.01f));
  }
  return caches;
}

// One layer's grouped-query attention of a single row at `position` over its cache.
void encode_attention(pc::ComputeEncoder& e, const pc::Pipeline& sdpa, const KvCaches& caches,
                      uint32_t layer, const std::shared_ptr<pc::Buffer>& queries,
                      const std::shared_ptr<pc::Buffer>& attended, uint32_t position) {
  e.set_pipeline(sdpa);
  e.set_buffer(queries, 0, pc::decoder_sdpa_binding::kQueries);
  e.set_buffer(caches.k[layer], 0, pc::decoder_sdpa_binding::kKCache);
  e.set_buffer(caches.v[layer], 0, pc::decoder_sdpa_binding::kVCache);
  if (caches.int8) {
    e.set_buffer(caches.k_scales[layer], 0, pc::decoder_sdpa_kv8_binding::kKScales);
    e.set_buffer(caches.v_scales[layer], 0, pc::decoder_sdpa_kv8_binding::kVScales);
    e.set_buffer(attended, 0, pc::decoder_sdpa_kv8_binding::kOut);
    e.set_value(position, pc::decoder_sdpa_kv8_binding::kStart);
    e.set_value(uint32_t(1), pc::decoder_sdpa_kv8_binding::kRows);
    e.set_value(kCachePositions, pc::decoder_sdpa_kv8_binding::kLimit);
  } else {
    e.set_buffer(attended, 0, pc::decoder_sdpa_binding::kOut);
    e.set_value(position, pc::decoder_sdpa_binding::kStart);
    e.set_value(uint32_t(1), pc::decoder_sdpa_binding::kRows);
    e.set_value(kCachePositions, pc::decoder_sdpa_binding::kLimit);
  }
  e.dispatch_threadgroups({1, pc::kDecoderQueryHeads, 1}, {128, 1, 1});
}

void decode_step_bench(benchmark::State& state, ModelSize size, bool int8, uint32_t position) {
  const DecoderWeights& weights = decoder_weights(size);
  auto device = pc::Device::system_default();
  auto queue = device->make_command_queue();
  auto library = device->default_library();
  auto pipeline = [&](const char* name) { return *library->make_pipeline(name); };
  bool small = size.dim == 1024;
  pc::Pipeline norm = pipeline(small ? "qwen_rms_norm_1024" : "qwen_rms_norm_2048");
  pc::Pipeline gemv = pipeline("qwen_quantized_gemv");
  pc::Pipeline rope = pipeline(int8 ? "korv_infinity_fused_qkv_norm_rope_kv8"
                                    : "korv_infinity_fused_qkv_norm_rope");
  pc::Pipeline sdpa = pipeline(int8 ? "qwen_decoder_gqa_sdpa_kv8" : "qwen_decoder_gqa_sdpa");
  pc::Pipeline swiglu = pipeline("korv_infinity_fused_swiglu_vec4");
  const KvCaches caches = make_kv_caches(*device, int8);
  auto hidden = half_buffer(*device, size.dim, 0.1f), normed = half_buffer(*device, size.dim, 0);
  auto norm_weight = half_buffer(*device, size.dim, 1.0f);
  auto head_norm = half_buffer(*device, pc::kDecoderHeadWidth, 1.0f);
  auto qkv = half_buffer(*device, pc::kDecoderQkvWidth, 0), queries = half_buffer(*device, 2048, 0);
  auto attended = half_buffer(*device, pc::kDecoderQueryWidth, 0);
  auto gate_up = half_buffer(*device, 2 * size.ffn, 0), act = half_buffer(*device, size.ffn, 0);
  auto product = [&](pc::ComputeEncoder& e, const Matrix& m, const std::shared_ptr<pc::Buffer>& in,
                     const std::shared_ptr<pc::Buffer>& out, uint32_t k, uint32_t n,
                     pc::ProductMode mode) {
    e.set_pipeline(gemv);
    pc::ProductRecord record{k, n, 1, kStepBits, kGroupSize, 0, static_cast<uint32_t>(mode)};
    e.set_buffer(in, 0, pc::product_binding::kIn);
    e.set_buffer(m.buffer, 0, pc::product_binding::kWeight);
    e.set_buffer(m.buffer, m.scales_at, pc::product_binding::kScales);
    e.set_buffer(m.buffer, m.biases_at, pc::product_binding::kBiases);
    e.set_buffer(out, 0, pc::product_binding::kBias);
    e.set_buffer(out, 0, pc::product_binding::kOut);
    e.set_value(record, pc::product_binding::kRecord);
    e.dispatch_threadgroups({(n + 31) / 32, 1, 1}, {32, 4, 1});
  };
  auto rms = [&](pc::ComputeEncoder& e) {
    e.set_pipeline(norm);
    e.set_buffer(hidden, 0, pc::rms_norm_binding::kIn);
    e.set_buffer(norm_weight, 0, pc::rms_norm_binding::kWeight);
    e.set_buffer(normed, 0, pc::rms_norm_binding::kOut);
    e.set_value(uint32_t(1), pc::rms_norm_binding::kRows);
    e.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});
  };
  auto step = [&] {
    // Each step adds to the hidden row: start every one from the same row, or after many steps
    // it overflows and the kernels time infinities instead of a decoder's values.
    fill_halves(static_cast<uint8_t*>(hidden->contents()), size.dim, 0.1f);
    auto command_buffer = queue->make_command_buffer();
    auto e = command_buffer->make_compute_encoder();
    for (uint32_t l = 0; l < kDecoderLayers; ++l) {
      rms(*e);
      product(*e, weights.qkv[l], normed, qkv, size.dim, pc::kDecoderQkvWidth,
              pc::ProductMode::kStore);
      e->set_pipeline(rope);
      e->set_buffer(qkv, 0, pc::qkv_rope_binding::kQkv);
      e->set_buffer(head_norm, 0, pc::qkv_rope_binding::kQNorm);
      e->set_buffer(head_norm, 0, pc::qkv_rope_binding::kKNorm);
      e->set_value(position, pc::qkv_rope_binding::kStart);
      e->set_value(uint32_t(1), pc::qkv_rope_binding::kRows);
      e->set_buffer(queries, 0, pc::qkv_rope_binding::kQueries);
      e->set_buffer(caches.k[l], 0, pc::qkv_rope_binding::kKCache);
      e->set_buffer(caches.v[l], 0, pc::qkv_rope_binding::kVCache);
      if (int8) {
        e->set_buffer(caches.k_scales[l], 0, pc::qkv_rope_kv8_binding::kKScales);
        e->set_buffer(caches.v_scales[l], 0, pc::qkv_rope_kv8_binding::kVScales);
        e->set_value(kCachePositions, pc::qkv_rope_kv8_binding::kLimit);
      } else {
        e->set_value(kCachePositions, pc::qkv_rope_binding::kLimit);
      }
      e->dispatch_threadgroups({1, 1, 1}, {128, 1, 1});
      encode_attention(*e, sdpa, caches, l, queries, attended, position);
      product(*e, weights.o[l], attended, hidden, pc::kDecoderQueryWidth, size.dim,
              pc::ProductMode::kAddToOut);
      rms(*e);
      product(*e, weights.gate_up[l], normed, gate_up, size.dim, 2 * size.ffn,
              pc::ProductMode::kStore);
      e->set_pipeline(swiglu);
      e->set_buffer(gate_up, 0, pc::swiglu_binding::kGateUp);
      e->set_buffer(act, 0, pc::swiglu_binding::kOut);
      e->set_value(size.ffn / 4, pc::swiglu_binding::kFfnOver4);
      e->dispatch_threads({size.ffn / 4, 1, 1}, {256, 1, 1});
      product(*e, weights.down[l], act, hidden, size.ffn, size.dim, pc::ProductMode::kAddToOut);
    }
    rms(*e);
    e->end_encoding();
    return run_to_completion(*command_buffer, state);
  };
  if (!step()) return;
  double bound_gbs = bench_bounds::current_read_bandwidth_gbs();
  Timing t = time_iterations(state, step);
  if (t.best == 0.0) return;
  double seconds = t.best;
  state.counters["mean_step_ms"] = t.mean * 1e3;
  double bound = double(weights.bytes + cache_read_bytes(int8, position)) / (bound_gbs * kGiga);
  state.counters["step_ms"] = seconds * 1e3;
  state.counters["bound_ms"] = bound * 1e3;
  state.counters["over_bound"] = seconds / bound;
  state.counters["dispatches"] = kDecoderLayers * 9 + 1;
}

// The step's attention alone: every layer's grouped-query attention over its cache at one
// position, in one command buffer, against the bound of reading the cache up to the position.
void decode_attention_bench(benchmark::State& state, bool int8, uint32_t position) {
  auto device = pc::Device::system_default();
  auto queue = device->make_command_queue();
  pc::Pipeline sdpa = *device->default_library()->make_pipeline(int8 ? "qwen_decoder_gqa_sdpa_kv8"
                                                                     : "qwen_decoder_gqa_sdpa");
  const KvCaches caches = make_kv_caches(*device, int8);
  auto queries = half_buffer(*device, pc::kDecoderQueryWidth, 0.1f);
  auto attended = half_buffer(*device, pc::kDecoderQueryWidth, 0);
  auto step = [&] {
    auto command_buffer = queue->make_command_buffer();
    auto e = command_buffer->make_compute_encoder();
    for (uint32_t l = 0; l < kDecoderLayers; ++l) {
      encode_attention(*e, sdpa, caches, l, queries, attended, position);
    }
    e->end_encoding();
    return run_to_completion(*command_buffer, state);
  };
  if (!step()) return;
  double bound_gbs = bench_bounds::current_read_bandwidth_gbs();
  Timing t = time_iterations(state, step);
  if (t.best == 0.0) return;
  double bound = double(cache_read_bytes(int8, position)) / (bound_gbs * kGiga);
  state.counters["attention_ms"] = t.best * 1e3;
  state.counters["mean_ms"] = t.mean * 1e3;
  state.counters["bound_ms"] = bound * 1e3;
  state.counters["over_bound"] = t.best / bound;
}

const bool registered = [] {
  for (bool int8 : {false, true}) {
    for (uint32_t position : {50u, 300u, 510u}) {
      std::string name = std::string("BM_DecodeAttention/cache:") + (int8 ? "int8" : "fp16") +
                         "/position:" + std::to_string(position);
      benchmark::RegisterBenchmark(name.c_str(), decode_attention_bench, int8, position)
          ->UseRealTime()
          ->MinTime(kStepMinSeconds);
    }
  }
  for (ModelSize size : {ModelSize{"0.6B", 1024, 3072}, ModelSize{"1.7B", 2048, 6144}}) {
    for (bool int8 : {false, true}) {
      for (uint32_t position : {50u, 300u, 510u}) {
        std::string name = std::string("BM_DecodeStep/") + size.name +
                           "/cache:" + (int8 ? "int8" : "fp16") +
                           "/position:" + std::to_string(position);
        // A step takes tens of milliseconds: enough of them for a fastest one to mean something.
        benchmark::RegisterBenchmark(name.c_str(), decode_step_bench, size, int8, position)
            ->UseRealTime()
            ->MinTime(kStepMinSeconds);
      }
    }
  }
  return true;
}();

}  // namespace
