/*
 * Decides from the files on disk whether a model is installed, and measures what its folder holds.
 * scan_model tries its evidence from strongest to weakest and returns at the first match, falling
 * back to Missing with the folder's size. scan_all_models resolves the executable's folder once
 * and passes it to the scan of each table row. The file system calls use error_code overloads, so
 * a failed probe becomes an ordinary answer rather than an exception.
 */
#include "app/account/model_scan.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/unicode.h"

namespace studio::updates {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCacheFolder = ".cache";
constexpr const char* kIncompleteExtension = ".incomplete";
constexpr const char* kEditionFile = "../Resources/edition.txt";
constexpr std::string_view kPublicEdition = "public";
constexpr const char* kDevArtifactRoots[] = {
    "Library/Application Support/Quenda/engines/korv-omega/artifacts",
    "qwen3-asr-ko/private_korv_omega_mac/artifacts",
};

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

// An unknown folder, a missing file or a read error gives false, which leaves the developer roots
// available. The trimmed text must match exactly, so "Public" does not count.
bool public_edition(const std::optional<std::string>& exe_folder) {
  if (!exe_folder) return false;
  std::ifstream in(fs::path(*exe_folder) / kEditionFile, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  return base::trim_white_space(text.str()) == kPublicEdition;
}

ModelState installed(const std::string& folder, bool dev_artifact) {
  return ModelState::installed_at(folder, dir_size(folder), dev_artifact);
}

}  // namespace

uint64_t dir_size(const std::string& folder) {
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  if (error) return 0;
  uint64_t total = 0;
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    // is_regular_file follows links, so the link test is needed as well: a 100-byte file plus a
    // link to it adds up to 100, not 200.
    if (!walk->is_regular_file(entry_error) || walk->is_symlink(entry_error)) continue;
    const uintmax_t length = walk->file_size(entry_error);
    // On failure file_size returns the largest uintmax_t, which must not reach the sum.
    if (!entry_error) total += length;
  }
  return total;
}

bool has_incomplete(const std::string& folder) {
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  if (error) return false;
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    const fs::file_status status = walk->symlink_status(entry_error);
    // A directory's own name is not tested, but the walk still descends into it.
    if (entry_error || fs::is_directory(status)) continue;
    // Only the last extension counts: "a.incomplete" matches, "a.incomplete.txt" does not.
    if (walk->path().extension() == kIncompleteExtension) return true;
  }
  return false;
}

std::optional<std::string> executable_folder() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || exe.parent_path().empty()) return std::nullopt;
  return exe.parent_path().string();
}

ModelState scan_model(const ModelSpec& spec, const std::optional<std::string>& exe_folder) {
  const std::string folder = model_path(spec);
  const fs::path dir(folder);
  // The marker settles it alone; weights and configuration are not looked at.
  if (entry_exists(dir / kCompleteMarker)) return installed(folder, false);
  // Without the marker, one unfinished file below the cache folder is enough to refuse the model.
  // A missing cache folder holds none and so does not stand in the way.
  if (entry_exists(dir / kWeightsFile) && entry_exists(dir / kConfigFile) &&
      !has_incomplete((dir / kCacheFolder).string())) {
    return installed(folder, false);
  }
  // Tested before the environment variable, so the variable has no effect in a public edition.
  if (public_edition(exe_folder)) return ModelState::missing_with(dir_size(folder));
  if (std::getenv(kDevArtifactsVariable) != nullptr && spec.artifact_dir) {
    for (const char* root : kDevArtifactRoots) {
      const fs::path candidate = fs::path(home_folder()) / root / std::string(*spec.artifact_dir);
      // The first root with the weights file wins, and the state carries that folder's path and
      // size instead of the model folder's.
      if (entry_exists(candidate / kWeightsFile)) return installed(candidate.string(), true);
    }
  }
  return ModelState::missing_with(dir_size(folder));
}

ModelState scan_model(const ModelSpec& spec) {
  return scan_model(spec, executable_folder());
}

ModelStates scan_all_models() {
  const std::optional<std::string> exe_folder = executable_folder();
  ModelStates states;
  for (const ModelSpec& spec : model_table()) {
    states.emplace(std::string(spec.key), scan_model(spec, exe_folder));
  }
  return states;
}

}  // namespace studio::updates
