// The read-only, shared memory mapping of a weight file's data section. The mapping starts on
// and spans whole 16384-byte pages, so a buffer can wrap it without a copy.
// Not thread-safe to move or destroy while in use; reading the bytes is safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "engine/model/tensor_table.h"
#include "engine/model/unique_fd.h"

namespace engine {

// Huge pages of a file's cache can back a mapping only where the address and the file offset
// agree modulo their size.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Where a mapping of file offset `offset` (a multiple of 16384) starts inside a reservation of
// its length plus kHugePageBytes that starts at `start` (a multiple of 4096): the first address
// from `start` on that agrees with `offset` modulo kHugePageBytes, so that it lies within
// [start, start + kHugePageBytes) and on a 16384-byte page.
uintptr_t mappingStartInReservation(uintptr_t start, uint64_t offset);

// Maps `length` bytes of `fd` from `offset` (a multiple of 16384) read-only and shared, at the
// place mappingStartInReservation gives, with no advice. MAP_FAILED (errno set) on failure.
void* mapOnWeightPage(int fd, size_t length, off_t offset);

class WeightMapping {
 public:
  // Maps the data section of the prepared file at `path` (it starts at `dataStart`), at an
  // address that agrees with `dataStart` modulo 2 MiB, advised as read sequentially and needed
  // soon (advice that fails only writes a warning), and as wanting huge pages (silently).
  // Fails: kWeightsOpen (-4) when the file cannot be opened for reading; kPageAlignment (-5)
  // when the data length is below 1 or not a multiple of 16384 (or `dataStart` not one);
  // kCorruptWeights (-11) when the file no longer has the header it was prepared with, or a tensor
  // of `tensors` ends past the data; kMmapFailed (-6).
  static base::Result<WeightMapping> map(const std::string& path, int64_t dataStart,
                                         const TensorTable& tensors);

  WeightMapping() = default;
  WeightMapping(WeightMapping&& other) noexcept;
  WeightMapping& operator=(WeightMapping&& other) noexcept;
  WeightMapping(const WeightMapping&) = delete;
  WeightMapping& operator=(const WeightMapping&) = delete;
  ~WeightMapping();  // unmaps and closes

  const uint8_t* data() const { return static_cast<const uint8_t*>(address_); }
  void* address() const { return address_; }
  int64_t length() const { return length_; }
  int fd() const { return fd_.get(); }
  bool mapped() const { return address_ != nullptr; }
  // Unmaps and closes now (idempotent).
  void release();

 private:
  void* address_ = nullptr;
  int64_t length_ = 0;
  UniqueFd fd_;
};

}  // namespace engine
