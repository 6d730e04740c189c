// The download manifest reader: any body gives a manifest or an error value. Every name kept is
// a safe relative path (no empty, "." or ".." part, not absolute, no backslash or NUL, not the
// downloader's own files), digests are 64 lower-case hex digits, the fetch order is the same
// entries with the two completion files last, and each file's URL is the base followed by one
// encoded segment per part that decodes back to the part.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/model/download_manifest.h"
#include "engine/model/model_registry.h"
#include "engine/model/registry_errors.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kBase = "https://cdn.example/models";
constexpr std::string_view kFolder = "korv omega/v1?";

std::vector<std::string> parts_of(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    parts.emplace_back(
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Decodes one segment; nothing when it holds a byte that should have been encoded.
std::optional<std::string> decode_segment(std::string_view segment) {
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      if (!unreserved(segment[i])) return std::nullopt;
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const std::string hex(segment.substr(i + 1, 2));
    if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    i += 2;
  }
  return out;
}

void check_name(const std::string& name) {
  FUZZ_CHECK(!name.empty() && name.front() != '/', name);
  FUZZ_CHECK(name.find('\\') == std::string::npos && name.find('\0') == std::string::npos, name);
  for (const std::string& part : parts_of(name)) {
    FUZZ_CHECK(!part.empty() && part != "." && part != "..", name);
  }
  FUZZ_CHECK(name != engine::ModelRegistry::completeMarker && name != engine::kDownloadLockName,
             name);
  FUZZ_CHECK(engine::isManifestNameSafe(name), name);
}

void check_url(const std::string& name) {
  const std::string url = engine::fileUrl(kBase, kFolder, name);
  FUZZ_CHECK(url.starts_with(std::string(kBase) + "/"), url);
  const std::vector<std::string> segments =
      parts_of(std::string_view(url).substr(kBase.size() + 1));
  std::vector<std::string> expected = {std::string(kFolder)};
  for (const std::string& part : parts_of(name)) expected.push_back(part);
  FUZZ_CHECK(segments.size() == expected.size(), url);
  for (size_t i = 0; i < segments.size(); ++i) {
    FUZZ_CHECK(decode_segment(segments[i]) == expected[i], url + " segment " + segments[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = engine::parseDownloadManifest(fuzz::as_text(data, size));
  if (!manifest) {
    const base::Error& error = manifest.error();
    if (error.domain == "json") return 0;
    const base::Error bad = engine::registryError(engine::RegistryError::kBadManifest);
    const base::Error name = engine::registryError(engine::RegistryError::kBadFileName);
    FUZZ_CHECK(error.domain == bad.domain && (error.code == bad.code || error.code == name.code),
               error.describe());
    return 0;
  }
  for (const engine::ManifestEntry& entry : manifest->files) {
    check_name(entry.name);
    check_url(entry.name);
    if (entry.sha256) {
      FUZZ_CHECK(entry.sha256->size() == 64 &&
                     entry.sha256->find_first_not_of("0123456789abcdef") == std::string::npos,
                 *entry.sha256);
    }
    FUZZ_CHECK(entry.hasSize || entry.size == 0, entry.name);
  }

  const std::vector<engine::ManifestEntry> order = engine::fetchOrder(manifest->files);
  FUZZ_CHECK(order.size() == manifest->files.size(), "fetch order lost entries");
  std::vector<std::string> a, b;
  for (const auto& e : order) a.push_back(e.name);
  for (const auto& e : manifest->files) b.push_back(e.name);
  bool seen_completion = false;
  for (const std::string& n : a) {
    const bool completion =
        n == engine::ModelRegistry::kWeightsFileName || n == engine::ModelRegistry::kConfigFileName;
    FUZZ_CHECK(completion || !seen_completion, "a file fetched after a completion file: " + n);
    seen_completion = seen_completion || completion;
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  FUZZ_CHECK(a == b, "fetch order is not the same entries");
  return 0;
}
