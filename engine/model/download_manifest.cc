/*
 * Turns the JSON body of a manifest into checked entries, then puts them in fetch order and builds
 * their URLs. parseDownloadManifest() passes each name it keeps through isManifestNameSafe() and
 * gives up on the whole manifest at the first name refused, so a result never holds a partly
 * checked list. The name check and fileUrl() split names with the same components() helper and so
 * agree on where a component ends. No state is kept between calls.
 */
#include "engine/model/download_manifest.h"

#include <algorithm>
#include <limits>

#include "base/strict_json.h"
#include "engine/model/model_registry.h"
#include "engine/model/registry_errors.h"
#include "platform/net/sha256.h"
#include "platform/net/url_policy.h"

namespace engine {
namespace {

constexpr int kManifestMaxDepth = 16;

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Empty components are kept so that the caller can refuse them: "a//b" gives "a", "", "b", and
// "a/" gives "a", "". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<int64_t> asInt64(const nlohmann::ordered_json& value) {
  // The unsigned case comes first because the JSON library also counts unsigned values as
  // integers; 2^63 would otherwise turn negative in the conversion instead of giving nullopt.
  // Fractions such as 1.5 give nullopt too.
  if (value.is_number_unsigned()) {
    const uint64_t unsignedValue = value.get<uint64_t>();
    if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(unsignedValue);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// Guards the upper end only, so b must not be negative. With a at the maximum minus 5 and b = 10
// the result is the maximum, not an overflow.
int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + b;
}

}  // namespace

bool isManifestNameSafe(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  for (std::string_view part : components(name)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  // The whole name is compared, so a file of the same name in a subfolder is accepted.
  return name != ModelRegistry::completeMarker && name != kDownloadLockName;
}

base::Result<DownloadManifest> parseDownloadManifest(std::string_view body) {
  if (body.empty()) return std::unexpected(registryError(RegistryError::kBadManifest));
  base::Result<base::StrictJson> parsed = base::parse_strict_json(body, kManifestMaxDepth);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::ordered_json& root = parsed->value;
  if (!root.is_object()) return std::unexpected(registryError(RegistryError::kBadManifest));
  const auto files = root.find("files");
  if (files == root.end() || !files->is_array()) {
    return std::unexpected(registryError(RegistryError::kBadManifest));
  }

  DownloadManifest manifest;
  int64_t sizeSum = 0;
  for (const nlohmann::ordered_json& item : *files) {
    if (!item.is_object()) return std::unexpected(registryError(RegistryError::kBadManifest));
    const auto name = item.find("name");
    // An entry without a usable name is skipped before its other fields are looked at, so a bad
    // digest there does not fail the manifest.
    if (name == item.end() || !name->is_string()) continue;
    ManifestEntry entry;
    entry.name = name->get<std::string>();
    if (!isManifestNameSafe(entry.name)) {
      return std::unexpected(registryError(RegistryError::kBadFileName, entry.name));
    }
    const auto size = item.find("size");
    if (size != item.end()) {
      if (std::optional<int64_t> bytes = asInt64(*size)) {
        entry.size = *bytes;
        entry.hasSize = true;
      }
    }
    const auto digest = item.find("sha256");
    // A null digest counts as absent. Any other value must be valid hex, so that a malformed
    // digest is not mistaken for a file without one.
    if (digest != item.end() && !digest->is_null()) {
      if (!digest->is_string() || !net::isSha256Hex(digest->get<std::string>())) {
        return std::unexpected(registryError(RegistryError::kBadManifest));
      }
      entry.sha256 = asciiLower(digest->get<std::string>());
    }
    // A negative size adds 0, which keeps the sum from shrinking and meets the precondition of
    // saturatingAdd().
    sizeSum = saturatingAdd(sizeSum, std::max<int64_t>(entry.size, 0));
    manifest.files.push_back(std::move(entry));
  }
  const auto total = root.find("total_bytes");
  std::optional<int64_t> declaredTotal;
  if (total != root.end()) declaredTotal = asInt64(*total);
  // The sum stands in only when "total_bytes" is missing or no 64-bit integer; a declared 0 is
  // kept as 0.
  manifest.totalBytes = declaredTotal.value_or(sizeSum);
  return manifest;
}

// Each group keeps its manifest order. Config, tokenizer, weights becomes tokenizer, weights,
// config.
std::vector<ManifestEntry> fetchOrder(const std::vector<ManifestEntry>& files) {
  std::vector<ManifestEntry> ordered;
  std::vector<ManifestEntry> weights;
  std::vector<ManifestEntry> config;
  for (const ManifestEntry& entry : files) {
    if (entry.name == ModelRegistry::kWeightsFileName) {
      weights.push_back(entry);
    } else if (entry.name == ModelRegistry::kConfigFileName) {
      config.push_back(entry);
    } else {
      ordered.push_back(entry);
    }
  }
  ordered.insert(ordered.end(), weights.begin(), weights.end());
  ordered.insert(ordered.end(), config.begin(), config.end());
  return ordered;
}

std::string fileUrl(std::string_view baseUrl, std::string_view folder, std::string_view name) {
  std::string url(baseUrl);
  url += '/';
  url += net::percentEncodePathSegment(folder);
  // Components are encoded one by one so that the slashes between them stay separators. The base
  // is used as given: one that ends in "/" would yield a double slash.
  for (std::string_view part : components(name)) {
    url += '/';
    url += net::percentEncodePathSegment(part);
  }
  return url;
}

}  // namespace engine
