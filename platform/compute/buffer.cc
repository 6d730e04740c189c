/*
 * Creates memory buffers through factories that validate or allocate first and reach the private
 * constructor only on success, so a failure comes back as an error value with no object made. The
 * external_ flag each factory passes decides how the destructor gives the memory back.
 */
#include "platform/compute/buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/compute/compute_error.h"

namespace platform::compute {

Buffer::Buffer(void* address, size_t length, Access access, bool external, Deallocator deallocator)
    : address_(address),
      length_(length),
      access_(access),
      external_(external),
      deallocator_(std::move(deallocator)) {}

Buffer::~Buffer() {
  if (external_) {
    if (deallocator_) deallocator_(address_, length_);
  } else {
    std::free(address_);
  }
}

// A length of 1 takes 16384 bytes and 16385 takes 32768, while length() still reports what was
// asked for. Near the top of size_t the sum wraps and rounds to 0, which is less than length and
// is rejected.
base::Result<std::shared_ptr<Buffer>> Buffer::allocate(size_t length) {
  // Round up so aligned_alloc's size rule holds; an empty buffer still owns one page.
  size_t rounded = (length + kHeapAlignment - 1) / kHeapAlignment * kHeapAlignment;
  if (rounded < length) {
    return std::unexpected(compute_error(ComputeError::kOutOfMemory, "버퍼 크기가 너무 큼"));
  }
  if (rounded == 0) rounded = kHeapAlignment;
  void* memory = std::aligned_alloc(kHeapAlignment, rounded);
  if (memory == nullptr) {
    return std::unexpected(compute_error(ComputeError::kOutOfMemory,
                                         "버퍼 할당 실패: " + std::to_string(length) + " bytes"));
  }
  // Clears the padding past length as well.
  std::memset(memory, 0, rounded);
  return std::shared_ptr<Buffer>(new Buffer(memory, length, Access::kReadWrite, false, {}));
}

base::Result<std::shared_ptr<Buffer>> Buffer::copy_of(const void* bytes, size_t length) {
  auto buffer = allocate(length);
  // The length test means bytes is never read for an empty copy.
  if (buffer && length > 0) std::memcpy((*buffer)->contents(), bytes, length);
  return buffer;
}

base::Result<std::shared_ptr<Buffer>> Buffer::wrap_no_copy(void* address, size_t length,
                                                           Access access, Deallocator deallocator) {
  auto start = reinterpret_cast<uintptr_t>(address);
  // Zero is tested separately because 0 % kPageBytes is 0 and would pass as whole pages.
  if (address == nullptr || start % kPageBytes != 0 || length == 0 || length % kPageBytes != 0) {
    return std::unexpected(compute_error(ComputeError::kUnalignedWrap,
                                         "복사 없는 버퍼는 16384바이트 페이지 단위여야 함: 주소 " +
                                             std::to_string(start % kPageBytes) + " 어긋남, 길이 " +
                                             std::to_string(length)));
  }
  return std::shared_ptr<Buffer>(new Buffer(address, length, access, true, std::move(deallocator)));
}

}  // namespace platform::compute
