// What this machine can do at most, measured in the same run as the kernels so their figures
// can be read against it: the read bandwidth of memory (a streaming read of a buffer far
// larger than the caches, on every kernel thread) and the multiply-add rate of all kernel
// threads with the widest vectors the kernels use. kernels_bench.cc reads both through
// machine_read_bandwidth_gbs() and machine_fma_gflops(), and both measured again beside each
// figure through current_read_bandwidth_gbs() and current_fma_gflops(): on a machine shared
// with other work the load changes between the first measurement and a later figure.
#include <benchmark/benchmark.h>
// GCC 12's AVX-512 headers fill unused lanes from self-initialised "undefined" vectors, which
// the uninitialised-use warnings report at every inlined use; the lanes are masked off.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/compute/cpu_features.h"
#include "platform/compute/device.h"
#include "platform/compute/thread_pool.h"

namespace bench_bounds {

double machine_read_bandwidth_gbs();
double current_read_bandwidth_gbs();
double machine_fma_gflops();
double current_fma_gflops();

namespace {

namespace pc = platform::compute;

constexpr size_t kStreamBytes = size_t(1) << 30;  // 1 GiB: twenty times the last-level cache
constexpr size_t kAlignment = 64;
constexpr int kBestOf = 5;         // passes; the fastest counts (others share the machine)
constexpr int kCurrentBestOf = 3;  // passes of a measurement beside one figure
constexpr double kGiga = 1e9;

__attribute__((target("avx2"))) uint64_t sum_words_avx2(const uint8_t* p, size_t bytes) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = 0; i + 128 <= bytes; i += 128) {
    a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

struct StreamBuffer {
  uint8_t* data = nullptr;
  StreamBuffer() {
    data = static_cast<uint8_t*>(std::aligned_alloc(kAlignment, kStreamBytes));
    // Touch every page on the kernel threads, so pages sit where those threads run.
    pc::Device::system_default()->thread_pool().parallel_for(
        kStreamBytes / kAlignment, [&](size_t begin, size_t end) {
          std::memset(data + begin * kAlignment, 1, (end - begin) * kAlignment);
        });
  }
  ~StreamBuffer() { std::free(data); }
};

double stream_once(const StreamBuffer& buffer) {
  auto& pool = pc::Device::system_default()->thread_pool();
  std::vector<uint64_t> sums(pool.size() * 8);
  size_t lines = kStreamBytes / kAlignment;
  auto start = std::chrono::steady_clock::now();
  pool.parallel_for(lines, [&](size_t begin, size_t end) {
    uint64_t s = sum_words_avx2(buffer.data + begin * kAlignment, (end - begin) * kAlignment);
    sums[(begin * pool.size() / lines) * 8] += s;  // one cache line per range
  });
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(sums.data());
  return double(kStreamBytes) / took.count() / kGiga;
}

// Twelve independent chains of multiply-adds per thread, enough to cover the latency.
constexpr int kChains = 12;
constexpr int64_t kFmaRounds = 1 << 22;

__attribute__((target("avx512f"))) void fma_loop_avx512(float* out) {
  __m512 acc[kChains];
  for (int c = 0; c < kChains; ++c) acc[c] = _mm512_set1_ps(float(c));
  const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(0.001f);
  for (int64_t i = 0; i < kFmaRounds; ++i)
    for (int c = 0; c < kChains; ++c) acc[c] = _mm512_fmadd_ps(acc[c], a, b);
  for (int c = 1; c < kChains; ++c) acc[0] = _mm512_add_ps(acc[0], acc[c]);
  *out = _mm512_reduce_add_ps(acc[0]);
}

__attribute__((target("avx2,fma"))) void fma_loop_avx2(float* out) {
  __m256 acc[kChains];
  for (int c = 0; c < kChains; ++c) acc[c] = _mm256_set1_ps(float(c));
  const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(0.001f);
  for (int64_t i = 0; i < kFmaRounds; ++i)
    for (int c = 0; c < kChains; ++c) acc[c] = _mm256_fmadd_ps(acc[c], a, b);
  for (int c = 1; c < kChains; ++c) acc[0] = _mm256_add_ps(acc[0], acc[c]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc[0]);
  *out = lanes[0];
}

double fma_once() {
  auto& pool = pc::Device::system_default()->thread_pool();
  bool wide = pc::detected_simd_tier() >= pc::SimdTier::kAvx512;
  size_t lanes = wide ? 16 : 8;
  std::vector<float> sink(pool.size() * 16);
  auto start = std::chrono::steady_clock::now();
  pool.parallel_for(pool.size(), [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      if (wide)
        fma_loop_avx512(&sink[t * 16]);
      else
        fma_loop_avx2(&sink[t * 16]);
    }
  });
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(sink.data());
  double flops = 2.0 * double(lanes) * kChains * double(kFmaRounds) * double(pool.size());
  return flops / took.count() / kGiga;
}

const StreamBuffer& stream_buffer() {
  static const StreamBuffer buffer;  // kept for the later measurements
  return buffer;
}

double best_stream(int passes) {
  double top = 0.0;
  for (int i = 0; i < passes; ++i) top = std::max(top, stream_once(stream_buffer()));
  return top;
}

}  // namespace

double machine_read_bandwidth_gbs() {
  static const double best = best_stream(kBestOf);
  return best;
}

double current_read_bandwidth_gbs() {
  return best_stream(kCurrentBestOf);
}

namespace {
double best_fma(int passes) {
  double top = 0.0;
  for (int i = 0; i < passes; ++i) top = std::max(top, fma_once());
  return top;
}
}  // namespace

double machine_fma_gflops() {
  static const double best = best_fma(kBestOf);
  return best;
}

double current_fma_gflops() {
  return best_fma(kCurrentBestOf);
}

namespace {

void BM_MachineReadBandwidth(benchmark::State& state) {
  double gbs = machine_read_bandwidth_gbs();
  for (auto _ : state) benchmark::DoNotOptimize(gbs);
  state.counters["read_GB/s"] = gbs;
  state.counters["threads"] = double(pc::Device::system_default()->compute_threads());
}
BENCHMARK(BM_MachineReadBandwidth)->Iterations(1);

void BM_MachineFmaRate(benchmark::State& state) {
  double gflops = machine_fma_gflops();
  for (auto _ : state) benchmark::DoNotOptimize(gflops);
  state.counters["fma_GFLOP/s"] = gflops;
  state.counters["avx512"] = pc::detected_simd_tier() >= pc::SimdTier::kAvx512 ? 1 : 0;
}
BENCHMARK(BM_MachineFmaRate)->Iterations(1);

// The cost of one pool launch with an empty body: what each kernel of a decode step pays.
void BM_PoolDispatch(benchmark::State& state) {
  auto& pool = pc::Device::system_default()->thread_pool();
  size_t items = pool.size();
  std::vector<uint64_t> touched(items * 8);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    pool.parallel_for(items, [&](size_t begin, size_t) { touched[begin * 8] += 1; });
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(touched.data());
  state.counters["us_per_launch"] =
      took.count() / double(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_PoolDispatch)->UseRealTime();

}  // namespace
}  // namespace bench_bounds
