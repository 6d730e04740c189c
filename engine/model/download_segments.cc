/*
 * Fetches one large file through parallel ranged requests into a single descriptor.
 * fetchLargeFile() sizes the file, starts one thread per segment from cutSegments(), waits for
 * them all, flushes, and only then judges the outcome. The threads share an error slot that tells
 * them to stop, a count of placed bytes and the progress object. Each segment moves forward by
 * what checkRangeAnswer() accepted, so a short but consistent answer leads to a further request,
 * not a failure.
 */
#include "engine/model/download_segments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "base/os_error.h"
#include "engine/model/registry_errors.h"

namespace engine {
namespace {

constexpr mode_t kPartialFileMode = 0644;

// The first error any segment met; later ones are dropped.
class ErrorSlot {
 public:
  bool holdsError() const { return set_.load(std::memory_order_acquire); }
  void store(base::Error error) {
    std::lock_guard<std::mutex> guard(lock_);
    if (error_) return;
    error_ = std::move(error);
    // Set after error_ is filled, so a segment that sees the flag can rely on an error being
    // stored.
    set_.store(true, std::memory_order_release);
  }
  std::optional<base::Error> take() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::move(error_);
  }

 private:
  std::mutex lock_;
  std::optional<base::Error> error_;  // guarded by lock_
  std::atomic<bool> set_{false};      // mirrors error_.has_value() for the lock-free check
};

// Checks one ranged answer; the number of bytes it placed, or the error.
base::Result<int64_t> checkRangeAnswer(const LargeFile& file, const net::ByteRange& asked,
                                       const net::RangeResponse& answer) {
  if (answer.status == 206) {
    // Zero bytes would leave the position in runSegment() unchanged and repeat the same request
    // without end.
    if (answer.bytesWritten == 0) {
      return std::unexpected(registryError(RegistryError::kEmptyRange, file.name));
    }
    const net::ContentRange& range = *answer.contentRange;  // present: checked by the client
    if (range.total && *range.total != file.size) {
      return std::unexpected(registryError(RegistryError::kSizeMismatch, file.name));
    }
    // Measured against the range the server announced, not the one asked for: 1 MiB in answer to a
    // 4 MiB request passes if Content-Range says so.
    if (answer.bytesWritten != range.last - range.first + 1) {
      return std::unexpected(registryError(RegistryError::kShortRange, file.name));
    }
    return answer.bytesWritten;
  }
  if (answer.status == 200) {
    // Only the whole file will do: then the asked range is taken from it.
    const bool declaredWhole = answer.contentLength && *answer.contentLength == file.size;
    // A 200 is accepted in two cases: the client stopped early and Content-Length equals the file
    // size, or the body was read to its end with exactly that size and no conflicting
    // Content-Length.
    const bool readWhole = !answer.stoppedEarly && answer.bodyBytes == file.size &&
                           (!answer.contentLength || declaredWhole);
    if (!(answer.stoppedEarly && declaredWhole) && !readWhole) {
      return std::unexpected(registryError(
          answer.bodyBytes == 0 ? RegistryError::kEmptyRange : RegistryError::kRangeNotWhole,
          file.name));
    }
    // Unlike a 206, a whole-file answer must have supplied the full asked range.
    if (answer.bytesWritten != asked.length()) {
      return std::unexpected(registryError(RegistryError::kShortRange, file.name));
    }
    return answer.bytesWritten;
  }
  return std::unexpected(rangeStatusError(answer.status));
}

void runSegment(const LargeFile& file, int fd, net::ByteRange segment, ErrorSlot& errors,
                DownloadProgress& progress, std::atomic<int64_t>& placed) {
  net::HttpClient client;
  net::HttpRequest request;
  request.url = file.url;
  request.timeouts = file.timeouts;
  int64_t pos = segment.first;
  while (pos <= segment.last) {
    if (errors.holdsError()) return;
    // Both ends are inclusive, hence the - 1. A 100 MiB file has segments of 12.5 MiB, each asked
    // for as 4, 4, 4 and 0.5 MiB when the answers are full.
    const net::ByteRange asked{pos, std::min(pos + kMaxRangeBytes - 1, segment.last)};
    base::Result<net::RangeResponse> answer =
        client.getRange(request, net::RangeTarget{fd, asked, file.size});
    if (!answer) {
      errors.store(answer.error());
      return;
    }
    base::Result<int64_t> bytes = checkRangeAnswer(file, asked, *answer);
    if (!bytes) {
      errors.store(bytes.error());
      return;
    }
    placed.fetch_add(*bytes, std::memory_order_relaxed);
    progress.add(*bytes);
    pos += *bytes;
  }
}

}  // namespace

std::vector<net::ByteRange> cutSegments(int64_t size, int count) {
  std::vector<net::ByteRange> segments;
  if (size <= 0 || count <= 0) return segments;
  // Rounds up so that count segments always cover the file. Size 10 with count 4 gives length 3:
  // 0-2, 3-5, 6-8, 9-9. Size 9 with count 8 gives length 2 and stops after five segments.
  const int64_t length = (size + count - 1) / count;
  for (int i = 0; i < count; ++i) {
    const int64_t first = length * i;
    if (first > size - 1) break;
    segments.push_back({first, std::min(first + length - 1, size - 1)});
  }
  return segments;
}

base::Result<void> fetchLargeFile(const LargeFile& file, DownloadProgress& progress) {
  const int fd =
      ::open(file.partPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, kPartialFileMode);
  if (fd < 0) return std::unexpected(registryError(RegistryError::kPartialFile, file.name));
  if (::ftruncate(fd, static_cast<off_t>(file.size)) != 0) {
    // Saved first because close() may overwrite errno.
    const int saved = errno;
    ::close(fd);
    return std::unexpected(base::os_error("ftruncate", file.partPath, saved));
  }

  ErrorSlot errors;
  std::atomic<int64_t> placed{0};
  {
    // The threads use file, errors, progress and placed by reference, and fd by value. The jthread
    // destructors join them at the end of this block, before the descriptor is closed and the
    // results are read.
    std::vector<std::jthread> jobs;
    for (const net::ByteRange& segment : cutSegments(file.size, kSegmentCount)) {
      jobs.emplace_back(runSegment, std::cref(file), fd, segment, std::ref(errors),
                        std::ref(progress), std::ref(placed));
    }
  }  // every job has ended here

  int syncErrno = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    syncErrno = errno;
    break;
  }
  ::close(fd);
  // A download error takes precedence over a failed flush, as it came first.
  if (std::optional<base::Error> error = errors.take()) return std::unexpected(*error);
  if (syncErrno != 0) return std::unexpected(base::os_error("fsync", file.partPath, syncErrno));
  // Compares the sum over all segments with the expected size; a size of 0 starts no thread and
  // passes.
  if (placed.load() != file.size) {
    return std::unexpected(registryError(RegistryError::kSizeMismatch, file.name));
  }
  return base::ok();
}

}  // namespace engine
