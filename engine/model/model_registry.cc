/*
 * Turns an engine choice or model id into a folder on disk by probing the file system on each
 * lookup. A model id goes through the repository table to a folder name, is joined to the models
 * folder and counts only if the completeness test passes; the choice resolver and the list builder
 * both rest on that lookup. The two tables are built on first use and constant afterwards, so the
 * calls need no particular order.
 */
#include "engine/model/model_registry.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/home_folder.h"

namespace engine::ModelRegistry {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultModelsSubdir = "Library/Application Support/Quenda/models";

// The link itself is examined, not its target, so a dangling symbolic link counts as existing. A
// failed query, such as one refused for lack of permission, reads as absent.
bool entryExists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// The first program argument, from the kernel's copy of the command line.
std::string firstArgument() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // Arguments in this file end with a NUL byte, so the read stops after the first one and keeps
  // any spaces in it. If the file cannot be opened, the result is empty.
  std::getline(cmdline, first, '\0');
  return first;
}

// Works on ASCII letters alone, independent of the locale, so the bytes of multi-byte UTF-8
// characters pass unchanged.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The folder of the first listed model id that is complete.
std::optional<std::string> firstComplete(std::initializer_list<std::string_view> modelIds) {
  // List order is preference order: a later id is probed only when the earlier ones have no
  // complete folder.
  for (std::string_view id : modelIds) {
    if (std::optional<std::string> dir = modelDir(id)) return dir;
  }
  return std::nullopt;
}

std::optional<std::string> folderOfIfComplete(std::string_view modelId) {
  const std::optional<std::string> name = folderName(modelId);
  if (!name) return std::nullopt;
  std::string folder = (fs::path(quendaModelsDir()) / *name).string();
  if (!modelIsComplete(folder)) return std::nullopt;
  return folder;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& repos() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"korv-omega-lite", "zelo/qwen3_asr_1.7b_ko-KorvOmega-MLX-lite"},
      {"korv-omega", "zelo/qwen3_asr_1.7b_ko-KorvOmega-MLX"},
      {"korv-omega-zor-u6", "zelo/qwen3_asr_1.7b_ko-KorvOmega-ZorU6"},
      {"fa", "zelo/qwen3_forced_aligner_0.6b-KorvOmega-MLX"},
      {"fa-tiny", "zelo/qwen3_forced_aligner_tiny-KorvOmega-MLX"},
  };
  return table;
}

const std::vector<EngineChoice>& choices() {
  // The id is what a user picks and the asr field is what gets looked up, and they can differ:
  // "zor-u6" leads to "korv-omega-zor-u6". The built-in row's asr value is not in the repository
  // table, so a folder lookup on it finds nothing.
  static const std::vector<EngineChoice> table = {
      {"apple-ane", "빠른 인식 (설치 없음)", "__builtin_apple_ane__", false},
      {"korv-omega-lite", "기본 모델", "korv-omega-lite", false},
      {"korv-omega", "정밀 모델", "korv-omega", false},
      {"korv-omega-fa", "정밀 모델 + 문장 맞추기", "korv-omega", true},
      {"zor-u6", "Zor-U6 정밀 모델", "korv-omega-zor-u6", true},
  };
  return table;
}

std::optional<std::string> folderName(std::string_view modelId) {
  for (const auto& [id, repo] : repos()) {
    if (id != modelId) continue;
    const size_t slash = repo.rfind('/');
    return slash == std::string::npos ? repo : repo.substr(slash + 1);
  }
  return std::nullopt;
}

std::string executableDir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error && exe.is_absolute()) return exe.parent_path().string();
  const std::string first = firstArgument();
  const fs::path program = first.empty() ? fs::path(".") : fs::path(first);
  // The weak form accepts a path whose last parts do not exist. A start as "bin/app" from "/opt"
  // gives "/opt/bin".
  fs::path resolved = fs::weakly_canonical(fs::absolute(program, error), error);
  if (error) return ".";
  return resolved.parent_path().string();
}

std::optional<std::string> metallibURL() {
  const fs::path exeDir = executableDir();
  std::error_code error;
  const fs::path current = fs::current_path(error);
  std::vector<fs::path> candidates = {exeDir / kKernelLibraryName,
                                      exeDir.parent_path() / "Resources" / kKernelLibraryName};
  // An unreadable current folder drops only this last candidate; the two beside the executable are
  // still tried.
  if (!error) candidates.push_back(current / kKernelLibraryName);
  for (const fs::path& candidate : candidates) {
    if (entryExists(candidate)) return candidate.string();
  }
  return std::nullopt;
}

std::string quendaModelsDir() {
  const char* value = std::getenv(kModelsDirVariable);
  if (value != nullptr && *value != '\0') {
    const std::string_view setting(value);
    if (setting == "~") return base::home_folder();
    // Cutting only the tilde keeps the slash as separator: "~/m" becomes the home folder plus
    // "/m". A form like "~name/m" is not expanded and is returned as written.
    if (setting.starts_with("~/")) return base::home_folder() + std::string(setting.substr(1));
    return std::string(setting);
  }
  return (fs::path(base::home_folder()) / kDefaultModelsSubdir).string();
}

bool modelIsComplete(const std::string& folder) {
  const fs::path dir(folder);
  // The marker settles the matter without a look at the other files. Below, both names must be
  // present, and neither size nor content is examined.
  if (entryExists(dir / completeMarker)) return true;
  return entryExists(dir / kWeightsFileName) && entryExists(dir / kConfigFileName);
}

std::optional<std::string> modelDir(std::string_view modelId) {
  if (modelId == "fa") {
    if (auto dir = folderOfIfComplete("fa")) return dir;
    return folderOfIfComplete("fa-tiny");
  }
  return folderOfIfComplete(modelId);
}

ResolvedModel resolveASRModelDir(std::string_view choice) {
  const std::string lowered = asciiLower(choice);
  // The built-in choice has no folder, so an empty dir is its normal result; for the other tiers
  // it means that no candidate is complete.
  if (lowered == kBuiltinChoice) return {std::nullopt, "apple-ane", false};
  if (lowered == "lite" || lowered == "korv-omega-lite") {
    return {firstComplete({"korv-omega-lite", "korv-omega-zor-u6", "korv-omega"}), "lite", false};
  }
  const std::optional<std::string> dir =
      firstComplete({"korv-omega-zor-u6", "korv-omega", "korv-omega-lite"});
  // These choices ask for the aligner outright, so the flag is true even when no aligner folder is
  // installed.
  if (lowered == "zor-u6" || lowered == "korv-omega-zor-u6" || lowered == "korv-omega-fa") {
    return {dir, "zor-u6", true};
  }
  // Plain "korv-omega" and any unrecognised or empty choice end here: same folder order and tier
  // as above, but the aligner is used only if it is installed.
  return {dir, "zor-u6", modelDir("fa").has_value()};
}

std::vector<ModelListItem> listModels() {
  std::vector<ModelListItem> items;
  // Looked up once, so all rows of one listing agree about the aligner.
  const bool alignerInstalled = modelDir("fa").has_value();
  for (const EngineChoice& choice : choices()) {
    bool installed = false;
    if (choice.id == kBuiltinChoice) {
      installed = true;
    } else if (choice.id == "zor-u6") {
      installed = modelDir("korv-omega-zor-u6").has_value() || modelDir("korv-omega").has_value();
    } else {
      // "korv-omega-fa" needs both its recognition folder and an aligner, while "korv-omega" needs
      // only the folder.
      installed = modelDir(choice.asr).has_value() && (!choice.useFA || alignerInstalled);
    }
    items.push_back({choice.id, choice.label, installed});
  }
  return items;
}

nlohmann::json modelListJson(const std::vector<ModelListItem>& items) {
  // Starting from an explicit array makes an empty list serialise as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const ModelListItem& item : items) {
    list.push_back({{"id", item.id}, {"label", item.label}, {"installed", item.installed}});
  }
  return list;
}

}  // namespace engine::ModelRegistry
