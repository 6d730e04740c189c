// Helpers shared by the kernel families: argument checks that name the binding at fault,
// fp16 loads and stores, the activation functions. Internal to the compute layer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/error.h"
#include "platform/compute/compute_error.h"
#include "platform/compute/half.h"
#include "platform/compute/kernels/kernel_table.h"

namespace platform::compute::kernels {

inline std::unexpected<base::Error> invalid(const std::string& reason) {
  return std::unexpected(compute_error(ComputeError::kInvalidDispatch, reason));
}

// Requires binding `index` to hold at least `bytes` bytes (and be writable when `write`).
base::Result<void> need(const DispatchCall& call, uint32_t index, uint64_t bytes,
                        bool write = false);
// Reads a u32 scalar binding.
base::Result<uint32_t> read_u32(const DispatchCall& call, uint32_t index);
// Reads a record binding of exactly sizeof(T) bytes or more.
template <typename T>
base::Result<T> read_record(const DispatchCall& call, uint32_t index) {
  if (auto ok = need(call, index, sizeof(T)); !ok) return std::unexpected(ok.error());
  T value;
  std::memcpy(&value, call.bindings[index].data, sizeof(T));
  return value;
}

inline float load_half(const uint8_t* base, size_t element) {
  half_bits h;
  std::memcpy(&h, base + 2 * element, 2);
  return half_to_float(h);
}
inline void store_half(uint8_t* base, size_t element, float value) {
  half_bits h = float_to_half(value);
  std::memcpy(base + 2 * element, &h, 2);
}
inline int32_t load_i32(const uint8_t* base, size_t element) {
  int32_t v;
  std::memcpy(&v, base + 4 * element, 4);
  return v;
}
inline void store_i32(uint8_t* base, size_t element, int32_t value) {
  std::memcpy(base + 4 * element, &value, 4);
}

// GELU with the error function (the exact form, not the tanh approximation).
inline float gelu(float x) {
  return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f));
}
inline float silu(float x) {
  return x / (1.0f + std::exp(-x));
}

constexpr uint64_t kHalfBytes = 2;

}  // namespace platform::compute::kernels
