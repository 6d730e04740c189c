#include "engine/model/page_aligned_safetensors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/os_error.h"
#include "engine/model/asr_errors.h"
#include "engine/model/model_constants.h"
#include "engine/model/safetensors_header.h"
#include "engine/model/unique_fd.h"

namespace engine {
namespace {

constexpr int64_t kMinFileBytes = 64;
constexpr int64_t kLengthFieldBytes = 8;
// The published format's own bound on the header; a larger claim is a corrupt file.
constexpr uint64_t kMaxHeaderBytes = uint64_t{100} << 20;
constexpr size_t kCopyBlockBytes = size_t{16} << 20;
// Zero runs of this size are left unwritten (holes); a file system block divides it.
constexpr size_t kHoleGranuleBytes = size_t{64} << 10;
// Another process may replace the file between our open and our lock; reopen that often.
constexpr int kMaxReopenAttempts = 16;

void logOsFailure(std::string_view operation, const std::string& path, int errnoValue) {
  base::log_line("QwenOnDeviceASR: ", base::os_error(operation, path, errnoValue).message);
}

int64_t roundUpToPage(int64_t value) {
  return (value + kWeightPageBytes - 1) / kWeightPageBytes * kWeightPageBytes;
}

bool isPageMultiple(int64_t value) {
  return value % kWeightPageBytes == 0;
}

uint64_t readLittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = kLengthFieldBytes - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void writeLittleEndian64(uint64_t value, uint8_t* out) {
  for (int i = 0; i < kLengthFieldBytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Opens `path` read-write and takes an exclusive lock on the file that the path names when
// the lock is granted (a rewrite by another process may have replaced it while we waited).
base::Result<UniqueFd> openLocked(const std::string& path) {
  for (int attempt = 0; attempt < kMaxReopenAttempts; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
      logOsFailure("open", path, errno);
      return std::unexpected(asrError(AsrError::kWeightsAccess));
    }
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      logOsFailure("flock", path, errno);
      return std::unexpected(asrError(AsrError::kWeightsAccess));
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd.get(), &opened) != 0) {
      logOsFailure("fstat", path, errno);
      return std::unexpected(asrError(AsrError::kWeightsAccess));
    }
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      return fd;
    }
  }
  base::log_line("QwenOnDeviceASR: ", "weight file keeps being replaced: " + path);
  return std::unexpected(asrError(AsrError::kWeightsAccess));
}

std::string resolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::string parentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool allZero(const uint8_t* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

// Writes the non-zero granules of `bytes` at `offset`, coalescing neighbours; zero granules
// stay holes of the (pre-sized) file.
bool writeSkippingZeros(int fd, const uint8_t* bytes, size_t length, off_t offset) {
  size_t runStart = 0;
  bool inRun = false;
  for (size_t at = 0; at < length; at += kHoleGranuleBytes) {
    const size_t granule = std::min(kHoleGranuleBytes, length - at);
    const bool zero = allZero(bytes + at, granule);
    if (!zero && !inRun) {
      runStart = at;
      inRun = true;
    } else if (zero && inRun) {
      if (!pwriteExact(fd, bytes + runStart, at - runStart, offset + runStart)) return false;
      inRun = false;
    }
  }
  return !inRun || pwriteExact(fd, bytes + runStart, length - runStart, offset + runStart);
}

struct Layout {
  int64_t headerLength = 0;  // L
  int64_t dataStart = 0;     // D = 8 + L
  int64_t dataLength = 0;    // S - D
};

// Writes the page-aligned form of the file open at `source` to a new sibling of `target`,
// then renames it over `target`. The bytes are those of the move in place: a header block of
// D' bytes (length field D' - 8, the header, spaces), the data at D', zeros to a whole page.
// Zero granules are left as holes so that sparse files stay sparse.
base::Result<int64_t> rewriteAligned(int source, const std::string& target, const Layout& layout,
                                     const std::string& header, mode_t mode) {
  const int64_t newDataStart = roundUpToPage(layout.dataStart);
  const int64_t newDataLength = roundUpToPage(layout.dataLength);
  const std::string folder = parentFolder(target);
  std::string name =
      target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  std::string tempPath = folder + "/." + name + ".realign-XXXXXX";
  UniqueFd temp(::mkostemp(tempPath.data(), O_CLOEXEC));
  if (!temp.valid()) {
    logOsFailure("create", tempPath, errno);
    return std::unexpected(asrError(AsrError::kWeightsAccess));
  }
  auto failWith = [&](std::string_view operation) -> base::Result<int64_t> {
    logOsFailure(operation, tempPath, errno);
    ::unlink(tempPath.c_str());
    return std::unexpected(asrError(AsrError::kWeightsAccess));
  };

  if (::fchmod(temp.get(), mode & 07777) != 0) return failWith("fchmod");
  if (::ftruncate(temp.get(), newDataStart + newDataLength) != 0) return failWith("ftruncate");

  std::vector<uint8_t> headerBlock(static_cast<size_t>(newDataStart), ' ');
  writeLittleEndian64(static_cast<uint64_t>(newDataStart - kLengthFieldBytes), headerBlock.data());
  std::memcpy(headerBlock.data() + kLengthFieldBytes, header.data(), header.size());
  if (!pwriteExact(temp.get(), headerBlock.data(), headerBlock.size(), 0)) {
    return failWith("write");
  }

  std::vector<uint8_t> block(
      static_cast<size_t>(std::min<int64_t>(layout.dataLength, kCopyBlockBytes)));
  for (int64_t done = 0; done < layout.dataLength;) {
    size_t length = static_cast<size_t>(std::min<int64_t>(layout.dataLength - done, block.size()));
    if (!preadExact(source, block.data(), length, layout.dataStart + done)) {
      return failWith("read");
    }
    if (!writeSkippingZeros(temp.get(), block.data(), length, newDataStart + done)) {
      return failWith("write");
    }
    done += static_cast<int64_t>(length);
  }
  if (::fsync(temp.get()) != 0) return failWith("fsync");
  if (::rename(tempPath.c_str(), target.c_str()) != 0) return failWith("rename");
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());  // the rename is done; a failed folder flush only delays it
  return newDataStart;
}

}  // namespace

base::Result<PreparedSafetensors> preparePageAlignedSafetensors(const std::string& path) {
  auto fd = openLocked(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) {
    logOsFailure("fstat", path, errno);
    return std::unexpected(asrError(AsrError::kWeightsAccess));
  }
  const int64_t fileSize = info.st_size;
  if (fileSize < kMinFileBytes) return std::unexpected(asrError(AsrError::kCorruptWeights));

  uint8_t lengthField[kLengthFieldBytes];
  if (!preadExact(fd->get(), lengthField, sizeof lengthField, 0)) {
    logOsFailure("read", path, errno);
    return std::unexpected(asrError(AsrError::kCorruptWeights));
  }
  const uint64_t claimed = readLittleEndian64(lengthField);
  if (claimed > static_cast<uint64_t>(fileSize - kLengthFieldBytes) || claimed > kMaxHeaderBytes) {
    base::log_line("QwenOnDeviceASR: ", "weight header length runs past the file: " + path);
    return std::unexpected(asrError(AsrError::kCorruptWeights));
  }
  Layout layout;
  layout.headerLength = static_cast<int64_t>(claimed);
  layout.dataStart = kLengthFieldBytes + layout.headerLength;
  layout.dataLength = fileSize - layout.dataStart;

  std::string header(static_cast<size_t>(layout.headerLength), '\0');
  if (!preadExact(fd->get(), header.data(), header.size(), kLengthFieldBytes)) {
    logOsFailure("read", path, errno);
    return std::unexpected(asrError(AsrError::kCorruptWeights));
  }
  auto tensors = parseSafetensorsHeader(header, layout.dataLength);
  if (!tensors) return std::unexpected(tensors.error());

  if (isPageMultiple(layout.dataStart) && isPageMultiple(layout.dataLength)) {
    return PreparedSafetensors{layout.dataStart, std::move(*tensors)};
  }
  if (isPageMultiple(layout.dataStart)) {
    // Only the data's end is short of a page: zeros appended in place disturb no byte that a
    // reader may have mapped, and a crash leaves at worst the old length.
    if (::ftruncate(fd->get(), layout.dataStart + roundUpToPage(layout.dataLength)) != 0 ||
        ::fsync(fd->get()) != 0) {
      logOsFailure("extend", path, errno);
      return std::unexpected(asrError(AsrError::kWeightsAccess));
    }
    return PreparedSafetensors{layout.dataStart, std::move(*tensors)};
  }
  base::log_line("QwenOnDeviceASR: ", "re-aligning " + path + " (" + std::to_string(fileSize) +
                                          " bytes) to whole pages");
  auto newDataStart = rewriteAligned(fd->get(), resolvedPath(path), layout, header, info.st_mode);
  if (!newDataStart) return std::unexpected(newDataStart.error());
  return PreparedSafetensors{*newDataStart, std::move(*tensors)};
}

}  // namespace engine
