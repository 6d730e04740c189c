#include "platform/compute/kernels/scratch_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace platform::compute::kernels {
namespace {

// Storage larger than this is freed after its dispatch instead of kept (the blocked products
// of a long prefill), so an idle queue holds little.
constexpr size_t kKeptFloats = size_t(16) << 20 >> 2;  // 16 MiB

// The thread's storage between two dispatches.
struct Spare {
  std::unique_ptr<float[]> storage;
  size_t capacity = 0;
};
thread_local Spare spare;

}  // namespace

ScratchBuffer::~ScratchBuffer() {
  if (storage_ && capacity_ <= kKeptFloats && capacity_ > spare.capacity) {
    spare.storage = std::move(storage_);
    spare.capacity = capacity_;
  }
}

ScratchBuffer::ScratchBuffer(ScratchBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

ScratchBuffer& ScratchBuffer::operator=(ScratchBuffer&& other) noexcept {
  storage_ = std::move(other.storage_);
  capacity_ = std::exchange(other.capacity_, 0);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void ScratchBuffer::reserve(size_t count) {
  if (count <= capacity_) return;
  std::unique_ptr<float[]> next;
  size_t capacity = count;
  if (spare.capacity >= count) {
    next = std::move(spare.storage);
    capacity = std::exchange(spare.capacity, 0);
  } else {
    next = std::make_unique_for_overwrite<float[]>(count);
  }
  if (size_ != 0) std::memcpy(next.get(), storage_.get(), size_ * sizeof(float));
  storage_ = std::move(next);
  capacity_ = capacity;
}

void ScratchBuffer::resize(size_t count) {
  reserve(count);
#if defined(__SANITIZE_ADDRESS__)
  if (count > size_)
    std::fill(storage_.get() + size_, storage_.get() + count,
              std::numeric_limits<float>::quiet_NaN());
#endif
  size_ = count;
}

void ScratchBuffer::assign(size_t count, float value) {
  reserve(count);
  std::fill(storage_.get(), storage_.get() + count, value);
  size_ = count;
}

}  // namespace platform::compute::kernels
