// The manifest of a model folder on the content-delivery endpoint ("manifest.json"): the
// files in download order with their sizes and optional SHA-256 digests.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace engine {

struct ManifestEntry {
  std::string name;  // relative path inside the folder, "/"-separated, checked safe
  int64_t size = 0;  // 0 when the manifest gives no integer size
  bool hasSize = false;
  std::optional<std::string> sha256;  // lower-case hex
};

struct DownloadManifest {
  std::vector<ManifestEntry> files;  // manifest order; entries without a string name dropped
  int64_t totalBytes = 0;            // "total_bytes", else the sum of the sizes
};

// Parses a manifest body. Fails: JSON syntax errors as the strict reader reports them;
// kBadManifest (-2) for an empty body, a value that is not an object, no "files" array, an
// element of it that is not an object, or a "sha256" that is not 64 hex digits;
// kBadFileName (-8) for the first name that isManifestNameSafe() refuses.
base::Result<DownloadManifest> parseDownloadManifest(std::string_view body);

// False for names that could reach outside the folder or clash with the downloader's own
// files: empty, absolute, an empty, "." or ".." component, a backslash, a NUL byte, or the
// completion marker or lock file at the top of the folder.
bool isManifestNameSafe(std::string_view name);

// The entries in the order they are fetched: the manifest's, except that the two files whose
// presence alone marks a folder complete (model.safetensors, then omega_config.json, at the
// top) come last, so that an interrupted download never looks complete.
std::vector<ManifestEntry> fetchOrder(const std::vector<ManifestEntry>& files);

// <base>/<folder>/<name> with the folder and every component of the name percent-encoded.
std::string fileUrl(std::string_view baseUrl, std::string_view folder, std::string_view name);

// The lock file that keeps two downloads of one folder apart.
inline constexpr std::string_view kDownloadLockName = ".quenda-download.lock";

}  // namespace engine
