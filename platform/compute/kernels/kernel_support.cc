/*
 * Checks a dispatch's bindings in order, presence, then size, then write access, and returns the
 * first failure as an error naming the binding's index.
 */
#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {

base::Result<void> need(const DispatchCall& call, uint32_t index, uint64_t bytes, bool write) {
  const BoundBuffer& b = call.bindings[index];
  if (!b.present) return invalid("binding " + std::to_string(index) + " is not set");
  if (b.length < bytes) {
    return invalid("binding " + std::to_string(index) + " needs " + std::to_string(bytes) +
                   " bytes, has " + std::to_string(b.length));
  }
  if (write && !b.writable) return invalid("binding " + std::to_string(index) + " is read-only");
  return {};
}

base::Result<uint32_t> read_u32(const DispatchCall& call, uint32_t index) {
  // Takes the size check from need, then copies four bytes, so the binding may be unaligned.
  return read_record<uint32_t>(call, index);
}

}  // namespace platform::compute::kernels
