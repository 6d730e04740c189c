// The quantised products through the compute layer's public path (command buffer, pipeline,
// dispatch), each printed beside the machine's bound from machine_bounds_bench.cc:
// - gemv (one row) on the decoder's projection shapes of both model sizes at 4, 6 and 8 bits:
//   effective GB/s of weights, scales and biases read, and its share of the read bandwidth.
//   The weights rotate through copies far larger than the caches, as a decode step does.
// - products of 64, 128 and 300 rows: GFLOP/s and the share of the multiply-add rate.
// Like the bounds (the fastest of a few passes), each figure is the fastest iteration, with
// the mean beside it; the memory-bound figures are read against the bandwidth measured again
// just before them, since other work on a shared machine changes both within a run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/compute/command_queue.h"
#include "platform/compute/cpu_features.h"
#include "platform/compute/device.h"
#include "platform/compute/half.h"
#include "platform/compute/kernel_ids.h"

namespace bench_bounds {
double machine_read_bandwidth_gbs();
double current_read_bandwidth_gbs();
double machine_fma_gflops();
}  // namespace bench_bounds

namespace {

namespace pc = platform::compute;

constexpr uint32_t kGroupSize = 64;
constexpr size_t kRotationBytes = size_t(256) << 20;  // five times the last-level cache
constexpr size_t kMaxCopies = 64;
constexpr double kGiga = 1e9;

struct Shape {
  const char* model;
  const char* name;
  uint32_t k, n;
};

// Decoder projections (input width, output width) of the 0.6B and 1.7B sizes.
constexpr Shape kDecoderShapes[] = {
    {"0.6B", "qkv", 1024, 4096},      {"0.6B", "o", 2048, 1024},    {"0.6B", "gate_up", 1024, 6144},
    {"0.6B", "down", 3072, 1024},     {"1.7B", "qkv", 2048, 4096},  {"1.7B", "o", 2048, 2048},
    {"1.7B", "gate_up", 2048, 12288}, {"1.7B", "down", 6144, 2048},
};

void fill_random(uint8_t* data, size_t bytes, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(data + i, &x, 8);
  }
}

void fill_halves(uint8_t* data, size_t count, float value) {
  pc::half_bits h = pc::float_to_half(value);
  for (size_t i = 0; i < count; ++i) std::memcpy(data + 2 * i, &h, 2);
}

// One quantised matrix in a buffer: packed values, then scales, then biases.
struct Matrix {
  std::shared_ptr<pc::Buffer> buffer;
  size_t scales_at = 0, biases_at = 0, bytes = 0;
};

Matrix make_matrix(const pc::Device& device, uint32_t k, uint32_t n, uint32_t bits, uint64_t seed) {
  Matrix m;
  size_t packed = size_t(n) * k * bits / 8, groups = size_t(n) * (k / kGroupSize);
  m.scales_at = packed;
  m.biases_at = packed + groups * 2;
  m.bytes = packed + groups * 4;
  m.buffer = *device.make_buffer(m.bytes);
  auto* data = static_cast<uint8_t*>(m.buffer->contents());
  fill_random(data, packed, seed);
  float q_max = float((1u << bits) - 1);
  fill_halves(data + m.scales_at, groups, 0.5f / q_max);
  fill_halves(data + m.biases_at, groups, -0.25f);
  return m;
}

struct ProductRun {
  std::shared_ptr<pc::Device> device = pc::Device::system_default();
  std::shared_ptr<pc::CommandQueue> queue = device->make_command_queue();
  pc::Pipeline pipeline;
  std::vector<Matrix> matrices;
  std::shared_ptr<pc::Buffer> in, out;
  pc::ProductRecord record{};

  ProductRun(const char* kernel, uint32_t k, uint32_t n, uint32_t m, uint32_t bits, size_t copies)
      : pipeline(*device->default_library()->make_pipeline(kernel)) {
    record = {k, n, m, bits, kGroupSize, 0, static_cast<uint32_t>(pc::ProductMode::kStore)};
    for (size_t c = 0; c < copies; ++c) matrices.push_back(make_matrix(*device, k, n, bits, c));
    in = *device->make_buffer(size_t(m) * k * 2);
    std::mt19937 rng(k + n);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    auto* x = static_cast<uint8_t*>(in->contents());
    for (size_t i = 0; i < size_t(m) * k; ++i) fill_halves(x + 2 * i, 1, value(rng));
    out = *device->make_buffer(size_t(m) * n * 2);
  }

  // One command buffer with one dispatch per copy; returns false on a kernel error.
  bool run_all() {
    auto command_buffer = queue->make_command_buffer();
    auto encoder = command_buffer->make_compute_encoder();
    encoder->set_pipeline(pipeline);
    encoder->set_buffer(in, 0, pc::product_binding::kIn);
    encoder->set_buffer(out, 0, pc::product_binding::kOut);
    encoder->set_buffer(out, 0, pc::product_binding::kBias);
    encoder->set_value(record, pc::product_binding::kRecord);
    for (const Matrix& m : matrices) {
      encoder->set_buffer(m.buffer, 0, pc::product_binding::kWeight);
      encoder->set_buffer(m.buffer, m.scales_at, pc::product_binding::kScales);
      encoder->set_buffer(m.buffer, m.biases_at, pc::product_binding::kBiases);
      encoder->dispatch_threadgroups({(record.n + 31) / 32, (record.m + 31) / 32, 1}, {32, 4, 1});
    }
    encoder->end_encoding();
    command_buffer->commit();
    command_buffer->wait_until_completed();
    return !command_buffer->error().has_value();
  }
};

struct Timing {
  double best = 0.0;  // seconds of the fastest iteration; 0 after a failure
  double mean = 0.0;
};

template <typename Body>
Timing time_iterations(benchmark::State& state, Body&& body) {
  Timing timing{1e300, 0.0};
  auto first = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!body()) {
      if (!state.error_occurred()) state.SkipWithError("kernel failed");
      return {};
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    timing.best = std::min(timing.best, took.count());
  }
  std::chrono::duration<double> all = std::chrono::steady_clock::now() - first;
  if (state.iterations() == 0) return {};
  timing.mean = all.count() / double(state.iterations());
  return timing;
}

void gemv_bench(benchmark::State& state, Shape shape, uint32_t bits) {
  size_t bytes = size_t(shape.n) * shape.k * bits / 8 + size_t(shape.n) * shape.k / kGroupSize * 4;
  size_t copies = std::clamp<size_t>(kRotationBytes / bytes, 1, kMaxCopies);
  ProductRun run("qwen_quantized_gemv", shape.k, shape.n, 1, bits, copies);
  run.run_all();  // first touch of the weights
  double bound = bench_bounds::current_read_bandwidth_gbs();
  Timing t = time_iterations(state, [&] { return run.run_all(); });
  if (t.best == 0.0) return;
  double gbs = double(bytes * copies) / t.best / kGiga;
  state.counters["GB/s"] = gbs;
  state.counters["mean_GB/s"] = double(bytes * copies) / t.mean / kGiga;
  state.counters["bound_GB/s"] = bound;
  state.counters["of_bound"] = gbs / bound;
  state.counters["us_per_call"] = t.best / double(copies) * 1e6;
}

void matmul_bench(benchmark::State& state, Shape shape, uint32_t rows, uint32_t bits) {
  double bound = bench_bounds::machine_fma_gflops();
  ProductRun run("qwen_quantized_matmul", shape.k, shape.n, rows, bits, 1);
  run.run_all();
  Timing t = time_iterations(state, [&] { return run.run_all(); });
  if (t.best == 0.0) return;
  double flops = 2.0 * rows * double(shape.k) * shape.n;
  double gflops = flops / t.best / kGiga;
  state.counters["mean_GFLOP/s"] = flops / t.mean / kGiga;
  state.counters["GFLOP/s"] = gflops;
  state.counters["bound_GFLOP/s"] = bound;
  state.counters["of_bound"] = gflops / bound;
}

// The encoder's second convolution (480 channels in and out, 64 x 50 -> 32 x 25 per chunk),
// over `chunks` chunks of 100 frames.
void conv_bench(benchmark::State& state, uint32_t chunks, bool plain) {
  double bound = bench_bounds::machine_fma_gflops();
  auto device = pc::Device::system_default();
  auto queue = device->make_command_queue();
  auto pipeline = *device->default_library()->make_pipeline("qwen_conv2d_s2_k3_gelu");
  pc::ConvRecord record{chunks, 64, 50, pc::kConvChannels, 32, 25, pc::kConvChannels};
  size_t in_count = size_t(chunks) * record.in_ch * record.in_h * record.in_w;
  size_t weight_count = size_t(record.out_ch) * record.in_ch * 9;
  auto in = *device->make_buffer(in_count * 2);
  auto weight = *device->make_buffer(weight_count * 2);
  auto bias = *device->make_buffer(record.out_ch * 2);
  auto out = *device->make_buffer(size_t(chunks) * record.out_ch * 32 * 25 * 2);
  std::mt19937 rng(chunks);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  for (size_t i = 0; i < in_count; ++i)
    fill_halves(static_cast<uint8_t*>(in->contents()) + 2 * i, 1, value(rng));
  for (size_t i = 0; i < weight_count; ++i)
    fill_halves(static_cast<uint8_t*>(weight->contents()) + 2 * i, 1, value(rng) * 0.05f);
  fill_halves(static_cast<uint8_t*>(bias->contents()), record.out_ch, 0.01f);
  bool was_forced = pc::generic_kernels_forced();
  pc::force_generic_kernels(plain);
  auto run = [&] {
    auto command_buffer = queue->make_command_buffer();
    auto encoder = command_buffer->make_compute_encoder();
    encoder->set_pipeline(pipeline);
    encoder->set_buffer(in, 0, pc::conv2d_binding::kIn);
    encoder->set_buffer(weight, 0, pc::conv2d_binding::kWeight);
    encoder->set_buffer(bias, 0, pc::conv2d_binding::kBias);
    encoder->set_buffer(out, 0, pc::conv2d_binding::kOut);
    encoder->set_value(record, pc::conv2d_binding::kRecord);
    encoder->dispatch_threadgroups({15, 25, chunks}, {32, 4, 1});
    encoder->end_encoding();
    command_buffer->commit();
    command_buffer->wait_until_completed();
    return !command_buffer->error().has_value();
  };
  Timing t = time_iterations(state, run);
  pc::force_generic_kernels(was_forced);
  if (t.best == 0.0) return;
  double seconds = t.best;
  double flops = 2.0 * chunks * 32 * 25 * double(weight_count);
  state.counters["GFLOP/s"] = flops / seconds / kGiga;
  state.counters["bound_GFLOP/s"] = bound;
  state.counters["of_bound"] = flops / seconds / kGiga / bound;
  state.counters["ms_per_chunk"] = seconds / chunks * 1e3;
}

// Weights read through a shared read-only mapping of a file (the way the model's weights
// are bound), under each memory advice: the first pass over a fresh mapping (page faults
// against a warm page cache) and the passes after it (GB/s beside the read bandwidth).
struct Advice {
  const char* name;
  int value;
};
constexpr Advice kAdvices[] = {{"normal", MADV_NORMAL},
                               {"sequential", MADV_SEQUENTIAL},
                               {"random", MADV_RANDOM},
                               {"willneed", MADV_WILLNEED},
                               {"hugepage", MADV_HUGEPAGE}};

void mapped_gemv_bench(benchmark::State& state, Advice advice) {
  constexpr Shape kShape{"1.7B", "down", 6144, 2048};
  constexpr uint32_t kBits = 4;
  auto device = pc::Device::system_default();
  Matrix source = make_matrix(*device, kShape.k, kShape.n, kBits, 7);
  size_t stride = (source.bytes + 16383) / 16384 * 16384;  // page-aligned copies
  size_t copies = std::clamp<size_t>(kRotationBytes / stride, 1, kMaxCopies);
  char path[] = "/tmp/lc-kernels-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  unlink(path);  // gone when closed
  bool written = ftruncate(fd, off_t(stride * copies)) == 0;
  for (size_t c = 0; written && c < copies; ++c)
    written = pwrite(fd, source.buffer->contents(), source.bytes, off_t(c * stride)) ==
              ssize_t(source.bytes);
  void* mapped = written ? mmap(nullptr, stride * copies, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
  close(fd);
  if (mapped == nullptr || mapped == MAP_FAILED) {
    state.SkipWithError("cannot write or map the weight file");
    return;
  }
  if (madvise(mapped, stride * copies, advice.value) != 0) state.counters["advice_failed"] = 1;
  ProductRun run("qwen_quantized_gemv", kShape.k, kShape.n, 1, kBits, 0);
  for (size_t c = 0; c < copies; ++c) {
    Matrix m;
    m.buffer = *device->wrap_no_copy(static_cast<uint8_t*>(mapped) + c * stride, source.bytes,
                                     pc::Access::kReadOnly);
    m.scales_at = source.scales_at;
    m.biases_at = source.biases_at;
    m.bytes = source.bytes;
    run.matrices.push_back(m);
  }
  auto first_start = std::chrono::steady_clock::now();
  bool ok = run.run_all();
  std::chrono::duration<double> first = std::chrono::steady_clock::now() - first_start;
  double bound = bench_bounds::current_read_bandwidth_gbs();
  Timing t = ok ? time_iterations(state, [&] { return run.run_all(); }) : Timing{};
  run.matrices.clear();
  munmap(mapped, stride * copies);
  if (t.best == 0.0) {
    if (!ok) state.SkipWithError("kernel failed");
    return;
  }
  double gbs = double(source.bytes * copies) / t.best / kGiga;
  state.counters["mean_GB/s"] = double(source.bytes * copies) / t.mean / kGiga;
  state.counters["first_pass_ms"] = first.count() * 1e3;
  state.counters["GB/s"] = gbs;
  state.counters["bound_GB/s"] = bound;
  state.counters["of_bound"] = gbs / bound;
}

// One decode step composed of the kernels the decoder runs per token, in one command buffer:
// per layer RMS norm, query/key/value gemv, q/k norm with rotation and cache write, attention
// over the cache, output gemv added to the hidden row, RMS norm, gate/up gemv, SwiGLU, down
// gemv added; then the final norm (the output head and argmax are left out). Weights are
// 4-bit in groups of 64. The bound is the bytes the step must read (weights and the cache up
// to the position) at the measured read bandwidth.
constexpr uint32_t kDecoderLayers = 28;
constexpr uint32_t kCachePositions = 512;
constexpr uint32_t kStepBits = 4;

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
  size_t element = int8 ? 1 : 2;
  std::vector<std::shared_ptr<pc::Buffer>> k_cache, v_cache, k_scales, v_scales;
  for (uint32_t l = 0; l < kDecoderLayers; ++l) {
    k_cache.push_back(
        half_buffer(*device, kCachePositions * pc::kDecoderKvWidth * element / 2, 0.01f));
    v_cache.push_back(
        half_buffer(*device, kCachePositions * pc::kDecoderKvWidth * element / 2, 0.01f));
    k_scales.push_back(half_buffer(*device, kCachePositions * pc::kDecoderKvHeads, 0.01f));
    v_scales.push_back(half_buffer(*device, kCachePositions * pc::kDecoderKvHeads, 0.01f));
  }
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
      e->set_buffer(k_cache[l], 0, pc::qkv_rope_binding::kKCache);
      e->set_buffer(v_cache[l], 0, pc::qkv_rope_binding::kVCache);
      if (int8) {
        e->set_buffer(k_scales[l], 0, pc::qkv_rope_kv8_binding::kKScales);
        e->set_buffer(v_scales[l], 0, pc::qkv_rope_kv8_binding::kVScales);
        e->set_value(kCachePositions, pc::qkv_rope_kv8_binding::kLimit);
      } else {
        e->set_value(kCachePositions, pc::qkv_rope_binding::kLimit);
      }
      e->dispatch_threadgroups({1, 1, 1}, {128, 1, 1});
      e->set_pipeline(sdpa);
      e->set_buffer(queries, 0, pc::decoder_sdpa_binding::kQueries);
      e->set_buffer(k_cache[l], 0, pc::decoder_sdpa_binding::kKCache);
      e->set_buffer(v_cache[l], 0, pc::decoder_sdpa_binding::kVCache);
      if (int8) {
        e->set_buffer(k_scales[l], 0, pc::decoder_sdpa_kv8_binding::kKScales);
        e->set_buffer(v_scales[l], 0, pc::decoder_sdpa_kv8_binding::kVScales);
        e->set_buffer(attended, 0, pc::decoder_sdpa_kv8_binding::kOut);
        e->set_value(position, pc::decoder_sdpa_kv8_binding::kStart);
        e->set_value(uint32_t(1), pc::decoder_sdpa_kv8_binding::kRows);
        e->set_value(kCachePositions, pc::decoder_sdpa_kv8_binding::kLimit);
      } else {
        e->set_buffer(attended, 0, pc::decoder_sdpa_binding::kOut);
        e->set_value(position, pc::decoder_sdpa_binding::kStart);
        e->set_value(uint32_t(1), pc::decoder_sdpa_binding::kRows);
        e->set_value(kCachePositions, pc::decoder_sdpa_binding::kLimit);
      }
      e->dispatch_threadgroups({1, pc::kDecoderQueryHeads, 1}, {128, 1, 1});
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
    command_buffer->commit();
    command_buffer->wait_until_completed();
    if (auto error = command_buffer->error()) {
      state.SkipWithError(error->message.c_str());
      return false;
    }
    return true;
  };
  if (!step()) return;
  double bound_gbs = bench_bounds::current_read_bandwidth_gbs();
  Timing t = time_iterations(state, step);
  if (t.best == 0.0) return;
  double seconds = t.best;
  state.counters["mean_step_ms"] = t.mean * 1e3;
  size_t cache_bytes = size_t(kDecoderLayers) * (position + 1) * pc::kDecoderKvWidth * element * 2;
  double bound = double(weights.bytes + cache_bytes) / (bound_gbs * kGiga);
  state.counters["step_ms"] = seconds * 1e3;
  state.counters["bound_ms"] = bound * 1e3;
  state.counters["over_bound"] = seconds / bound;
  state.counters["dispatches"] = kDecoderLayers * 9 + 1;
}

const bool registered = [] {
  for (ModelSize size : {ModelSize{"0.6B", 1024, 3072}, ModelSize{"1.7B", 2048, 6144}}) {
    for (bool int8 : {false, true}) {
      for (uint32_t position : {50u, 300u, 510u}) {
        std::string name = std::string("BM_DecodeStep/") + size.name +
                           "/cache:" + (int8 ? "int8" : "fp16") +
                           "/position:" + std::to_string(position);
        benchmark::RegisterBenchmark(name.c_str(), decode_step_bench, size, int8, position)
            ->UseRealTime();
      }
    }
  }
  for (const Advice& advice : kAdvices) {
    std::string name = std::string("BM_MappedGemv/1.7B/down/bits:4/advice:") + advice.name;
    benchmark::RegisterBenchmark(name.c_str(), mapped_gemv_bench, advice)->UseRealTime();
  }
  for (bool plain : {false, true}) {
    std::string name = std::string("BM_Conv2d480/chunks:4/") + (plain ? "plain" : "fast");
    benchmark::RegisterBenchmark(name.c_str(), conv_bench, 4u, plain)->UseRealTime();
  }
  for (const Shape& shape : kDecoderShapes) {
    for (uint32_t bits : {4u, 6u, 8u}) {
      std::string name = std::string("BM_QuantGemv/") + shape.model + "/" + shape.name +
                         "/bits:" + std::to_string(bits);
      benchmark::RegisterBenchmark(name.c_str(), gemv_bench, shape, bits)->UseRealTime();
    }
  }
  const Shape matmul_shapes[] = {{"1.7B", "gate_up", 2048, 12288}, {"1.7B", "down", 6144, 2048}};
  for (const Shape& shape : matmul_shapes) {
    for (uint32_t rows : {64u, 128u, 300u}) {
      for (uint32_t bits : {4u, 6u, 8u}) {
        std::string name = std::string("BM_QuantMatmul/") + shape.model + "/" + shape.name +
                           "/rows:" + std::to_string(rows) + "/bits:" + std::to_string(bits);
        benchmark::RegisterBenchmark(name.c_str(), matmul_bench, shape, rows, bits)->UseRealTime();
      }
    }
  }
  return true;
}();

}  // namespace
