// The download of one large file: the partial file is set to its final length, cut into
// kSegmentCount segments fetched at the same time, each by ranged requests of at most
// kMaxRangeBytes written in place, then flushed to disk.
// Thread rule: fetchLargeFile() blocks its caller; it runs the segments on threads of its
// own, each with its own HTTP client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/model/download_progress.h"
#include "platform/net/http_client.h"

namespace engine {

inline constexpr int64_t kLargeFileBytes = int64_t{16} << 20;  // from here on: ranges
inline constexpr int kSegmentCount = 8;
inline constexpr int64_t kMaxRangeBytes = int64_t{4} << 20;

// [0, size - 1] cut into `count` segments of ceil(size / count) bytes, the last shorter;
// empty segments are left out.
std::vector<net::ByteRange> cutSegments(int64_t size, int count);

struct LargeFile {
  std::string name;      // as the manifest names it, for messages
  std::string url;       // already encoded
  std::string partPath;  // the partial file (created, truncated, 0644)
  int64_t size = 0;
  net::HttpTimeouts timeouts;
};

// Fills file.partPath with the file's bytes and flushes it. Every byte of the file must
// arrive: a status other than 200 or 206 is "Range HTTP <status>"; an empty answer
// kEmptyRange; fewer bytes than its Content-Range announced kShortRange; a Content-Range
// total other than the size kSizeMismatch; a 200 that is not the whole file kRangeNotWhole.
// The first error stops the other segments before their next request. The partial file
// stays on failure.
base::Result<void> fetchLargeFile(const LargeFile& file, DownloadProgress& progress);

}  // namespace engine
