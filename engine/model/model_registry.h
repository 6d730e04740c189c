// The engine choices, the model ids behind them, where model folders live, when a folder is
// complete, where the kernel library lies, and the download of a model folder.
//
// Settings (environment):
//   QUENDA_MODELS_DIR      the models folder when set and not empty ("~" = the home folder);
//                          else "<home>/Library/Application Support/Quenda/models".
//   QUENDA_MODEL_BASE_URL  the content-delivery endpoint that serves model folders, e.g.
//                          "https://models.example.com" (a path prefix is allowed). Requests
//                          go to <base>/<folder name>/<file name>. Only https is accepted,
//                          except http to a loopback address. Unset or empty: no server is
//                          configured and every download fails at once with error -11.
//
// Thread-safe: the tables are constant and the functions read only the environment and the
// file system; downloads of different folders may run at the same time, and two downloads
// of one folder (in any processes) are kept apart by a lock file in the folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace engine::ModelRegistry {

inline constexpr const char* kModelsDirVariable = "QUENDA_MODELS_DIR";
inline constexpr const char* kModelBaseUrlVariable = "QUENDA_MODEL_BASE_URL";

inline constexpr std::string_view completeMarker = ".quenda-complete";
inline constexpr std::string_view kKernelLibraryName = "KorvInfinityKernels.metallib";
// The two files whose presence alone also counts as complete.
inline constexpr std::string_view kWeightsFileName = "model.safetensors";
inline constexpr std::string_view kConfigFileName = "omega_config.json";
inline constexpr std::string_view kBuiltinChoice = "apple-ane";

// Model id to repository path "<owner>/<name>"; the name is the folder name, on disk and on
// the endpoint.
const std::vector<std::pair<std::string, std::string>>& repos();

struct EngineChoice {
  std::string id;
  std::string label;
  std::string asr;  // model id of the recognition model
  bool useFA = false;
};
// In display order.
const std::vector<EngineChoice>& choices();

// The folder name of a model id (last "/" piece of its repository path); none when unknown.
std::optional<std::string> folderName(std::string_view modelId);

// The folder of the running executable (from /proc/self/exe, links resolved; failing that,
// the program path the process was started with, against the current folder; "." at worst).
std::string executableDir();

// The first existing of: <exe dir>/KorvInfinityKernels.metallib,
// <exe dir>/../Resources/KorvInfinityKernels.metallib, <current dir>/KorvInfinityKernels.metallib.
std::optional<std::string> metallibURL();

// The models folder (see the settings above); not created here.
std::string quendaModelsDir();

// True when <folder>/.quenda-complete exists, or both model.safetensors and
// omega_config.json exist in it.
bool modelIsComplete(const std::string& folder);

// The complete folder of a model id; "fa" takes the first complete of "fa" and "fa-tiny".
// None for an unknown id or an incomplete folder.
std::optional<std::string> modelDir(std::string_view modelId);

struct ResolvedModel {
  std::optional<std::string> dir;
  std::string canonicalTier;
  bool useFA = false;
};
// The recognition folder of an engine choice (compared in lower case), with its tier and
// whether the forced aligner is used.
ResolvedModel resolveASRModelDir(std::string_view choice);

struct ModelListItem {
  std::string id;
  std::string label;
  bool installed = false;
};
// One item per engine choice, in table order.
std::vector<ModelListItem> listModels();
// The same as the "items" value of a "models" event: [{"id", "label", "installed"}, ...].
nlohmann::json modelListJson(const std::vector<ModelListItem>& items);

// Receives each progress event ({"type":"download","got":…,"total":…}); called from the
// downloading thread and from segment threads, so it must be thread-safe (the event writer
// is).
using EventSink = std::function<void(const nlohmann::json& event)>;

// Downloads one model folder into the models folder from QUENDA_MODEL_BASE_URL and returns
// the folder. A folder that is already complete is returned at once (no request, no event).
// Fails with the "ModelRegistry" errors of registry_errors.h, HTTP transport errors
// (domain "HttpClient") and file-system errors (domain "os") unchanged; after a failure no
// marker is written and files already in place stay. Blocks the calling thread.
base::Result<std::string> downloadModel(std::string_view mid, const EventSink& emit);

}  // namespace engine::ModelRegistry
