// Shared by the kernel benchmarks (kernels_bench.cc, decode_step_bench.cc): quantised
// matrices in device buffers filled with fixed pseudo-random values, fp16 fills, and the
// timing of iterations (the fastest and the mean). The machine's bounds are measured by
// machine_bounds_bench.cc. Not thread-safe; benchmarks run one at a time.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/compute/device.h"
#include "platform/compute/half.h"

namespace bench_bounds {
double machine_read_bandwidth_gbs();
// Measured again at the call: the bound of the moment on a machine shared with other work.
double current_read_bandwidth_gbs();
double machine_fma_gflops();
double current_fma_gflops();
}  // namespace bench_bounds

namespace kernel_bench {

namespace pc = platform::compute;

inline constexpr uint32_t kGroupSize = 64;
inline constexpr double kGiga = 1e9;

inline void fill_random(uint8_t* data, size_t bytes, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(data + i, &x, 8);
  }
}

inline void fill_halves(uint8_t* data, size_t count, float value) {
  pc::half_bits h = pc::float_to_half(value);
  for (size_t i = 0; i < count; ++i) std::memcpy(data + 2 * i, &h, 2);
}

// One quantised matrix in a buffer: packed values, then scales, then biases.
struct Matrix {
  std::shared_ptr<pc::Buffer> buffer;
  size_t scales_at = 0, biases_at = 0, bytes = 0;
};

inline Matrix make_matrix(const pc::Device& device, uint32_t k, uint32_t n, uint32_t bits,
                          uint64_t seed) {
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

}  // namespace kernel_bench
