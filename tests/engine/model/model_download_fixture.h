// Served model folders for the download tests: files written under a server root as
// <root>/<folder name>/..., with a manifest.json the test shapes, and the helpers that compare
// a downloaded folder with what was served.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/model/model_registry.h"
#include "platform/net/sha256.h"

namespace download_fixture {

namespace fs = std::filesystem;

inline constexpr int64_t kMiB = int64_t{1} << 20;
inline constexpr int64_t kSafetensorsPage = 16384;

inline std::string randomBytes(int64_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(static_cast<size_t>(count), '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A weight file of one U8 tensor; `aligned` pads the header so the data starts on a page.
inline std::string safetensors(int64_t dataBytes, bool aligned, uint32_t seed) {
  std::string header = R"({"t":{"dtype":"U8","shape":[)" + std::to_string(dataBytes) +
                       R"(],"data_offsets":[0,)" + std::to_string(dataBytes) + "]}}";
  if (aligned) header.resize(kSafetensorsPage - 8, ' ');
  std::string file(8, '\0');
  const uint64_t length = header.size();
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return file + header + randomBytes(dataBytes, seed);
}

struct ServedFile {
  std::string name;
  std::string bytes;
  bool listSize = true;
  std::optional<int64_t> sizeOverride = std::nullopt;  // a manifest size other than the bytes'
  std::optional<std::string> sha256 = std::nullopt;    // put in the manifest as given
};

// Writes the files and the manifest of `modelId`'s folder under `root`.
inline void serveFolder(const std::string& root, const std::string& modelId,
                        const std::vector<ServedFile>& files,
                        std::optional<int64_t> totalBytes = std::nullopt,
                        std::vector<nlohmann::json> extraEntries = {}) {
  const fs::path folder = fs::path(root) / *engine::ModelRegistry::folderName(modelId);
  nlohmann::json manifest = {{"files", nlohmann::json::array()}};
  for (const ServedFile& file : files) {
    writeFile(folder / file.name, file.bytes);
    nlohmann::json entry = {{"name", file.name}};
    if (file.listSize) entry["size"] = file.sizeOverride.value_or(file.bytes.size());
    if (file.sha256) entry["sha256"] = *file.sha256;
    manifest["files"].push_back(entry);
  }
  for (auto& extra : extraEntries) manifest["files"].push_back(extra);
  if (totalBytes) manifest["total_bytes"] = *totalBytes;
  writeFile(folder / "manifest.json", manifest.dump());
}

inline std::string servedPath(const std::string& modelId, const std::string& name) {
  return "/" + *engine::ModelRegistry::folderName(modelId) + "/" + name;
}

}  // namespace download_fixture
