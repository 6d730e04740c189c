// The quantised products through the compute layer's public path (command buffer, pipeline,
// dispatch), each printed beside the machine's bound from machine_bounds_bench.cc:
// - gemv (one row) on the decoder's projection shapes of both model sizes at 4, 6 and 8 bits:
//   effective GB/s of weights, scales and biases read, and its share of the read bandwidth.
//   The weights rotate through copies far larger than the caches, as a decode step does.
//   Beside it the same shapes with one copy left in the caches: the kernel's own ceiling. When
//   that ceiling sits below the read bandwidth, the unpacking and multiply-adds bound the
//   gemv, not the memory.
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
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/kernel_bench_support.h"
#include "engine/model/weight_mapping.h"
#include "platform/compute/command_queue.h"
#include "platform/compute/cpu_features.h"
#include "platform/compute/device.h"
#include "platform/compute/half.h"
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

constexpr size_t kRotationBytes = size_t(256) << 20;  // five times the last-level cache
constexpr size_t kMaxCopies = 64;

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

  // One command buffer with `passes` dispatches per copy; returns false on a kernel error.
  bool run_all(size_t passes = 1) {
    auto command_buffer = queue->make_command_buffer();
    auto encoder = command_buffer->make_compute_encoder();
    encoder->set_pipeline(pipeline);
    encoder->set_buffer(in, 0, pc::product_binding::kIn);
    encoder->set_buffer(out, 0, pc::product_binding::kOut);
    encoder->set_buffer(out, 0, pc::product_binding::kBias);
    encoder->set_value(record, pc::product_binding::kRecord);
    for (size_t pass = 0; pass < passes; ++pass) {
      for (const Matrix& m : matrices) {
        encoder->set_buffer(m.buffer, 0, pc::product_binding::kWeight);
        encoder->set_buffer(m.buffer, m.scales_at, pc::product_binding::kScales);
        encoder->set_buffer(m.buffer, m.biases_at, pc::product_binding::kBiases);
        encoder->dispatch_threadgroups({(record.n + 31) / 32, (record.m + 31) / 32, 1}, {32, 4, 1});
      }
    }
    encoder->end_encoding();
    command_buffer->commit();
    command_buffer->wait_until_completed();
    return !command_buffer->error().has_value();
  }
};

// Bytes one gemv reads: the packed weights and each group's fp16 scale and bias.
size_t gemv_bytes(Shape shape, uint32_t bits) {
  return size_t(shape.n) * shape.k * bits / 8 + size_t(shape.n) * shape.k / kGroupSize * 4;
}

// `ceiling` caps the vector tier for the run (the float path beside the integer one).
void gemv_bench(benchmark::State& state, Shape shape, uint32_t bits, pc::SimdTier ceiling) {
  const pc::SimdTier previous = pc::simd_tier_ceiling();
  pc::limit_simd_tier(ceiling);
  size_t bytes = gemv_bytes(shape, bits);
  size_t copies = std::clamp<size_t>(kRotationBytes / bytes, 1, kMaxCopies);
  ProductRun run("qwen_quantized_gemv", shape.k, shape.n, 1, bits, copies);
  run.run_all();  // first touch of the weights
  double bound = bench_bounds::current_read_bandwidth_gbs();
  Timing t = time_iterations(state, [&] { return run.run_all(); });
  if (t.best == 0.0) {
    pc::limit_simd_tier(previous);
    return;
  }
  double gbs = double(bytes * copies) / t.best / kGiga;
  state.counters["GB/s"] = gbs;
  state.counters["mean_GB/s"] = double(bytes * copies) / t.mean / kGiga;
  state.counters["bound_GB/s"] = bound;
  state.counters["of_bound"] = gbs / bound;
  state.counters["us_per_call"] = t.best / double(copies) * 1e6;
  pc::limit_simd_tier(previous);
}

// One copy of the weights, read again and again from the caches; same figures as gemv_bench.
// The dispatches of one command buffer, as there, so that committing and waiting for the
// buffer is not counted in each call.
void resident_gemv_bench(benchmark::State& state, Shape shape, uint32_t bits) {
  constexpr size_t kPasses = 64;
  size_t bytes = gemv_bytes(shape, bits);
  ProductRun run("qwen_quantized_gemv", shape.k, shape.n, 1, bits, 1);
  run.run_all(kPasses);
  double bound = bench_bounds::current_read_bandwidth_gbs();
  Timing t = time_iterations(state, [&] { return run.run_all(kPasses); });
  if (t.best == 0.0) return;
  double gbs = double(bytes * kPasses) / t.best / kGiga;
  state.counters["GB/s"] = gbs;
  state.counters["bound_GB/s"] = bound;
  state.counters["of_bound"] = gbs / bound;
  state.counters["us_per_call"] = t.best / double(kPasses) * 1e6;
}

void matmul_bench(benchmark::State& state, Shape shape, uint32_t rows, uint32_t bits) {
  ProductRun run("qwen_quantized_matmul", shape.k, shape.n, rows, bits, 1);
  run.run_all();
  double bound = bench_bounds::current_fma_gflops();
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
  double bound = bench_bounds::current_fma_gflops();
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
// are bound), under each memory advice: the first pass over a fresh mapping of a file that is
// not in the page cache (as after a restart) and the passes after it (GB/s beside the read
// bandwidth). The file's pages are dropped from the cache before it is mapped, so that they
// come back through the advised mapping: the system makes huge pages of a file only while
// reading it in, and only where the address and the file offset agree modulo 2 MiB.

// Bytes of [start, start + length) the system maps through huge pages of a file, from the
// process's memory map (0 when it cannot tell).
size_t file_huge_page_bytes(const void* start, size_t length) {
  std::ifstream maps("/proc/self/smaps");
  auto begin = reinterpret_cast<uintptr_t>(start);
  std::string line;
  bool inside = false;
  size_t total = 0;  // over every entry of the range, should the system have split it
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      inside = from < begin + length && to > begin;
      continue;
    }
    size_t kib = 0;
    if (inside && std::sscanf(line.c_str(), "FilePmdMapped: %zu kB", &kib) == 1) total += kib << 10;
  }
  return total;
}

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
  if (written) written = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  const size_t length = stride * copies;
  // Placed as the weights are: in step with the file offset modulo 2 MiB.
  void* mapped = written ? engine::mapOnWeightPage(fd, length, 0) : MAP_FAILED;
  close(fd);
  if (mapped == MAP_FAILED) {
    state.SkipWithError("cannot write or map the weight file");
    return;
  }
  if (madvise(mapped, length, advice.value) != 0) state.counters["advice_failed"] = 1;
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
  size_t huge_bytes = file_huge_page_bytes(mapped, length);
  munmap(mapped, length);
  if (t.best == 0.0) {
    if (!ok) state.SkipWithError("kernel failed");
    return;
  }
  double gbs = double(source.bytes * copies) / t.best / kGiga;
  state.counters["huge_MiB"] = double(huge_bytes) / double(1 << 20);
  state.counters["mean_GB/s"] = double(source.bytes * copies) / t.mean / kGiga;
  state.counters["first_pass_ms"] = first.count() * 1e3;
  state.counters["GB/s"] = gbs;
  state.counters["bound_GB/s"] = bound;
  state.counters["of_bound"] = gbs / bound;
}

const bool registered = [] {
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
      benchmark::RegisterBenchmark(name.c_str(), gemv_bench, shape, bits, pc::SimdTier::kAvx512Vnni)
          ->UseRealTime();
    }
  }
  // With VNNI, 4 and 8 bits take the integer path: the float one beside it, for comparison.
  if (pc::detected_simd_tier() >= pc::SimdTier::kAvx512Vnni) {
    for (const Shape& shape : kDecoderShapes) {
      for (uint32_t bits : {4u, 8u}) {
        std::string name = std::string("BM_QuantGemvFloat/") + shape.model + "/" + shape.name +
                           "/bits:" + std::to_string(bits);
        benchmark::RegisterBenchmark(name.c_str(), gemv_bench, shape, bits, pc::SimdTier::kAvx512)
            ->UseRealTime();
      }
    }
  }
  for (const Shape& shape : kDecoderShapes) {
    for (uint32_t bits : {4u, 6u, 8u}) {
      std::string name = std::string("BM_QuantGemvResident/") + shape.model + "/" + shape.name +
                         "/bits:" + std::to_string(bits);
      benchmark::RegisterBenchmark(name.c_str(), resident_gemv_bench, shape, bits)->UseRealTime();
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
