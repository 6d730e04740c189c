/*
 * Repeats positioned transfers until the full length has moved, leaving the descriptor's own file
 * position alone.
 */
#include "engine/model/unique_fd.h"

#include <cerrno>
#include <cstdint>

namespace engine {

bool preadExact(int fd, void* out, size_t length, off_t offset) {
  auto* bytes = static_cast<uint8_t*>(out);
  while (length > 0) {
    ssize_t got = ::pread(fd, bytes, length, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      errno = EIO;  // the file ended before the bytes it claims
      return false;
    }
    // All three advance together: after 300 of 1000 bytes, the next call asks for 700 at an offset
    // 300 higher.
    bytes += got;
    length -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

bool pwriteExact(int fd, const void* data, size_t length, off_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t put = ::pwrite(fd, bytes, length, offset);
    if (put < 0 && errno == EINTR) continue;
    // Zero counts as failure, since retrying without progress might never end.
    if (put <= 0) return false;
    bytes += put;
    length -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

}  // namespace engine
