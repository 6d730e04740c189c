#include "platform/compute/kernels/scratch_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

// GCC says __SANITIZE_ADDRESS__, Clang __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define LC_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LC_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(LC_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace platform::compute::kernels {
namespace {

// Storage larger than this is freed after its dispatch instead of kept (the blocked products
// of a long prefill): a queue's thread holds at most this much between dispatches.
constexpr size_t kKeptFloats = size_t(16) << 20 >> 2;  // 16 MiB

// The thread's storage between two dispatches.
struct Spare {
  std::unique_ptr<float[]> storage;
  size_t capacity = 0;
};
thread_local Spare spare;

// In sanitizer builds the floats past a buffer's size are marked unusable, as they would be
// in storage of exactly that size: a kernel that reads or writes past what it asked for is
// reported, reused storage or not.
void mark_usable(float* storage, size_t usable, size_t capacity) {
#if defined(LC_ADDRESS_SANITIZER)
  if (storage == nullptr) return;
  ASAN_UNPOISON_MEMORY_REGION(storage, usable * sizeof(float));
  ASAN_POISON_MEMORY_REGION(storage + usable, (capacity - usable) * sizeof(float));
#else
  (void)storage, (void)usable, (void)capacity;
#endif
}

}  // namespace

ScratchBuffer::~ScratchBuffer() {
  mark_usable(storage_.get(), capacity_, capacity_);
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
  if (this == &other) return *this;
  mark_usable(storage_.get(), capacity_, capacity_);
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
  mark_usable(storage_.get(), capacity_, capacity_);
  storage_ = std::move(next);
  capacity_ = capacity;
}

void ScratchBuffer::resize(size_t count) {
  reserve(count);
  mark_usable(storage_.get(), count, capacity_);
#if defined(LC_ADDRESS_SANITIZER)
  if (count > size_)
    std::fill(storage_.get() + size_, storage_.get() + count,
              std::numeric_limits<float>::quiet_NaN());
#endif
  size_ = count;
}

void ScratchBuffer::assign(size_t count, float value) {
  reserve(count);
  mark_usable(storage_.get(), count, capacity_);
  std::fill(storage_.get(), storage_.get() + count, value);
  size_ = count;
}

}  // namespace platform::compute::kernels
