#include "engine/model/weight_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/os_error.h"
#include "engine/model/asr_errors.h"
#include "engine/model/model_constants.h"

namespace engine {
namespace {

constexpr size_t kLengthFieldBytes = 8;

void warn(std::string_view operation, const std::string& path, int errnoValue) {
  base::log_line("QwenOnDeviceASR: warning: ", base::os_error(operation, path, errnoValue).message);
}

}  // namespace

uintptr_t mappingStartInReservation(uintptr_t start, uint64_t offset) {
  uintptr_t at = ((start + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1}) +
                 static_cast<uintptr_t>(offset % kHugePageBytes);
  if (at >= start + kHugePageBytes) at -= kHugePageBytes;
  return at;
}

// The kernel only promises the system page (4096 bytes): reserve a huge page more than needed,
// map the file inside the reservation, and give back the slack on both sides.
void* mapOnWeightPage(int fd, size_t length, off_t offset) {
  const size_t reserved = length + kHugePageBytes;
  void* reservation = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reservation == MAP_FAILED) return MAP_FAILED;
  const uintptr_t start = reinterpret_cast<uintptr_t>(reservation);
  const uintptr_t aligned = mappingStartInReservation(start, static_cast<uint64_t>(offset));
  void* address = ::mmap(reinterpret_cast<void*>(aligned), length, PROT_READ,
                         MAP_SHARED | MAP_FIXED, fd, offset);
  if (address == MAP_FAILED) {
    const int saved = errno;
    ::munmap(reservation, reserved);
    errno = saved;
    return MAP_FAILED;
  }
  if (aligned > start) ::munmap(reservation, aligned - start);
  const uintptr_t end = aligned + length;
  const uintptr_t reservedEnd = start + reserved;
  if (reservedEnd > end) ::munmap(reinterpret_cast<void*>(end), reservedEnd - end);
  return address;
}

base::Result<WeightMapping> WeightMapping::map(const std::string& path, int64_t dataStart,
                                               const TensorTable& tensors) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    warn("open", path, errno);
    return std::unexpected(asrError(AsrError::kWeightsOpen));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    warn("fstat", path, errno);
    return std::unexpected(asrError(AsrError::kWeightsOpen));
  }
  // Prepared files start their data on a weight page; the mapping's place relies on it.
  if (dataStart < 0 || dataStart % kWeightPageBytes != 0) {
    return std::unexpected(asrError(AsrError::kPageAlignment, std::to_string(dataStart)));
  }
  const int64_t dataLength = info.st_size - dataStart;
  if (dataLength < 1 || dataLength % kWeightPageBytes != 0) {
    return std::unexpected(asrError(AsrError::kPageAlignment, std::to_string(dataLength)));
  }
  // Another load may have rewritten the file since it was prepared; its offsets must still fit.
  uint8_t field[kLengthFieldBytes];
  uint64_t headerLength = 0;
  if (preadExact(fd.get(), field, sizeof field, 0)) {
    for (int i = kLengthFieldBytes - 1; i >= 0; --i) headerLength = (headerLength << 8) | field[i];
  }
  if (headerLength + kLengthFieldBytes != static_cast<uint64_t>(dataStart)) {
    base::log_line("QwenOnDeviceASR: ", "weight file changed after it was prepared: " + path);
    return std::unexpected(asrError(AsrError::kCorruptWeights));
  }
  for (const auto& [name, slice] : tensors) {
    if (slice.offset < 0 || slice.length < 0 || slice.offset + slice.length > dataLength) {
      base::log_line("QwenOnDeviceASR: ", "tensor past the mapped data: " + name);
      return std::unexpected(asrError(AsrError::kCorruptWeights));
    }
  }
  void* address =
      mapOnWeightPage(fd.get(), static_cast<size_t>(dataLength), static_cast<off_t>(dataStart));
  if (address == MAP_FAILED) {
    warn("mmap", path, errno);
    return std::unexpected(asrError(AsrError::kMmapFailed));
  }
  // Every token reads all the weights again: huge pages spare most of the address
  // translations (a gemv over such a mapping read 5-10 % faster, its first pass from disk took
  // half the time). The system makes them only while it reads the file in, so a file already
  // cached in small pages keeps them; a system without them refuses the advice, which costs
  // nothing, so it is not reported.
  (void)::madvise(address, static_cast<size_t>(dataLength), MADV_HUGEPAGE);
  if (::madvise(address, static_cast<size_t>(dataLength), MADV_SEQUENTIAL) != 0) {
    warn("madvise(sequential)", path, errno);
  }
  if (::madvise(address, static_cast<size_t>(dataLength), MADV_WILLNEED) != 0) {
    warn("madvise(willneed)", path, errno);
  }
  WeightMapping mapping;
  mapping.address_ = address;
  mapping.length_ = dataLength;
  mapping.fd_ = std::move(fd);
  return mapping;
}

WeightMapping::WeightMapping(WeightMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      fd_(std::move(other.fd_)) {}

WeightMapping& WeightMapping::operator=(WeightMapping&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

WeightMapping::~WeightMapping() {
  release();
}

void WeightMapping::release() {
  if (address_ != nullptr && length_ > 0) ::munmap(address_, static_cast<size_t>(length_));
  address_ = nullptr;
  length_ = 0;
  fd_.reset();
}

}  // namespace engine
