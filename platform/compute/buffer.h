// A range of memory that kernels read and write: either a zeroed heap block owned by the buffer
// or a view over memory the caller owns (a read-only file mapping), wrapped without a copy.
// Thread-safe to share; the bytes themselves are not synchronised: callers order CPU access
// and GPU work (wait for a command buffer before reading what it wrote).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace platform::compute {

// Memory wrapped without a copy must start on such a page and span whole pages.
inline constexpr size_t kPageBytes = 16384;
// Heap blocks start on a page too, so vector loads never straddle a line at a block's start.
inline constexpr size_t kHeapAlignment = kPageBytes;

enum class Access {
  kReadWrite,
  kReadOnly,  // kernels and blits that write into it fail their command buffer
};

class Buffer {
 public:
  using Deallocator = std::function<void(void* address, size_t length)>;

  // A zeroed block of `length` bytes (0 is allowed and gives an empty buffer).
  // Fails: kOutOfMemory.
  static base::Result<std::shared_ptr<Buffer>> allocate(size_t length);
  // A block holding a copy of `length` bytes from `bytes`. Fails: kOutOfMemory.
  static base::Result<std::shared_ptr<Buffer>> copy_of(const void* bytes, size_t length);
  // A view over [address, address + length) without a copy. `address` must be a multiple of
  // kPageBytes and `length` a positive multiple of it. The memory must stay valid until the
  // buffer is gone; `deallocator`, when given, runs once from the destructor.
  // Fails: kUnalignedWrap (the deallocator is not called then).
  static base::Result<std::shared_ptr<Buffer>> wrap_no_copy(void* address, size_t length,
                                                            Access access,
                                                            Deallocator deallocator = {});

  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* contents() const { return address_; }
  size_t length() const { return length_; }
  Access access() const { return access_; }
  bool writable() const { return access_ == Access::kReadWrite; }
  // True for wrap_no_copy buffers: the bytes belong to someone else.
  bool wraps_external_memory() const { return external_; }

  template <typename T>
  T* as() const {
    return static_cast<T*>(address_);
  }

 private:
  Buffer(void* address, size_t length, Access access, bool external, Deallocator deallocator);

  void* address_;
  size_t length_;
  Access access_;
  bool external_;
  Deallocator deallocator_;
};

}  // namespace platform::compute
