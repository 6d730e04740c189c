// Test support for the kernels: buffers with guard bytes after their payload, random fp16
// data, one dispatch run on the device's queue, and the hand-off to an independent numpy
// reference (reference/<family>.py) that computes the expected results from the inputs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/compute/command_queue.h"
#include "platform/compute/cpu_features.h"
#include "platform/compute/device.h"
#include "platform/compute/half.h"
#include "tests/platform/compute/npy_io.h"

namespace compute_test {

namespace pc = platform::compute;

// Bytes after every output that no kernel may touch.
inline constexpr size_t kGuardBytes = 256;
inline constexpr uint8_t kGuardPattern = 0xA5;

// A buffer of `payload` bytes followed by kGuardBytes guard bytes.
struct GuardedBuffer {
  std::shared_ptr<pc::Buffer> buffer;
  size_t payload = 0;

  static GuardedBuffer make(size_t payload);
  uint8_t* data() const { return static_cast<uint8_t*>(buffer->contents()); }
  // Success when every guard byte still holds the pattern.
  testing::AssertionResult guard_intact(const std::string& what) const;
};

// How close a result must be to the reference, and why that much.
struct Tolerance {
  double relative;
  double absolute;
  const char* reason;
};

// One fp16 ulp relative (the result is rounded to fp16 once, plus float intermediates).
inline constexpr Tolerance kOneHalfUlp{1.0 / 1024, 1e-7,
                                       "one fp16 rounding of the result plus float32 steps"};

// Compares fp16 results with the reference's float64 values: NaN where the reference has
// NaN, infinities of the same sign in the same places, finite values within the tolerance.
testing::AssertionResult halves_match(const std::vector<pc::half_bits>& got,
                                      const NpyArray& expected, const Tolerance& tolerance);
// Compares integers exactly, or within `slack`.
testing::AssertionResult ints_match(const std::vector<int32_t>& got, const NpyArray& expected,
                                    int32_t slack = 0);

std::vector<pc::half_bits> random_halves(std::mt19937& rng, size_t count, float low, float high);
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t count);
std::vector<pc::half_bits> read_halves(const GuardedBuffer& buffer, size_t count);
std::vector<int32_t> read_ints(const GuardedBuffer& buffer, size_t count);

template <typename T>
GuardedBuffer buffer_of(const std::vector<T>& values) {
  GuardedBuffer b = GuardedBuffer::make(values.size() * sizeof(T));
  std::memcpy(b.data(), values.data(), values.size() * sizeof(T));
  return b;
}

// Bytes that end where an inaccessible page begins: a kernel that reads past them crashes
// instead of reading whatever follows. Bind `buffer` at `offset`.
struct PageEndBuffer {
  std::shared_ptr<pc::Buffer> buffer;
  size_t offset = 0;
};
PageEndBuffer page_end_buffer_of(const std::vector<uint8_t>& bytes);

NpyArray npy_halves(const std::vector<pc::half_bits>& values, std::vector<int64_t> shape);
NpyArray npy_ints(const std::vector<int32_t>& values, std::vector<int64_t> shape);
NpyArray npy_bytes(const std::vector<uint8_t>& values, std::vector<int64_t> shape,
                   bool is_signed = false);

// A run of a reference script in its own temporary folder.
class Reference {
 public:
  explicit Reference(std::string family);  // reference/<family>.py
  ~Reference();
  nlohmann::json& params() { return params_; }
  void add(const std::string& name, const NpyArray& array);
  // Runs the script; the expected arrays it wrote are then in expected(). Fails with the
  // script's error output.
  testing::AssertionResult run();
  const NpyArray& expected(const std::string& name) const;

 private:
  std::string family_;
  std::string folder_;
  nlohmann::json params_ = nlohmann::json::object();
  std::map<std::string, NpyArray> expected_;
};

// The vector tier a kernel case runs under: the plain kernels, AVX2 at most, or all the CPU
// offers. On a CPU without the faster tier a case runs the best one it has.
enum class TierMode { kGeneric, kAvx2, kAvx512, kNative };
inline constexpr TierMode kAllTierModes[] = {TierMode::kGeneric, TierMode::kAvx2,
                                             TierMode::kNative};
// The products also have an integer variant above plain AVX-512: these reach both.
inline constexpr TierMode kProductTierModes[] = {TierMode::kGeneric, TierMode::kAvx2,
                                                 TierMode::kAvx512, TierMode::kNative};
std::string tier_mode_name(TierMode mode);

// Forces or releases the plain kernels, and caps the tier, for its lifetime.
class TierScope {
 public:
  explicit TierScope(TierMode mode);
  ~TierScope();

 private:
  bool previous_;
  pc::SimdTier previous_ceiling_;
};

// Encodes one dispatch of `kernel` with `bind`, commits it and waits. Returns the buffer's
// error text, empty on success.
std::string run_kernel(const std::string& kernel,
                       const std::function<void(pc::ComputeEncoder&)>& bind, pc::Size3 groups,
                       pc::Size3 threads_per_group);
// As run_kernel with a dispatch by threads.
std::string run_kernel_threads(const std::string& kernel,
                               const std::function<void(pc::ComputeEncoder&)>& bind,
                               pc::Size3 threads, pc::Size3 threads_per_group);
// One command buffer of `kernel` with whatever bindings and dispatches `encode` makes.
std::string run_kernel_dispatches(const std::string& kernel,
                                  const std::function<void(pc::ComputeEncoder&)>& encode);

}  // namespace compute_test
