// The download of one model folder: manifest, files already on disk kept by size (and by
// digest when the manifest has one), small files in one request, large ones in ranged
// segments, the weight file page-aligned, the completion marker written last.
// Thread rule: downloadModelFolder() blocks its caller; downloads of different folders may
// run at the same time; a second download of a folder that is being downloaded fails at once
// (kFolderBusy), in this process or another.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "engine/model/model_registry.h"

namespace engine {

inline constexpr const char* kManifestUserAgent = "Quenda/1.4";
inline constexpr std::chrono::seconds kManifestTimeout{20};
inline constexpr std::chrono::seconds kFileTimeout{30};

struct DownloadSettings {
  std::string modelsDir;
  std::string baseUrl;  // empty: no server configured
  base::Clock* clock = &base::SystemClock::instance();
  std::chrono::milliseconds manifestTimeout = kManifestTimeout;  // idle and connect
  std::chrono::milliseconds fileTimeout = kFileTimeout;          // idle and connect
};

// The models folder and QUENDA_MODEL_BASE_URL (trailing "/" dropped), with the system clock.
DownloadSettings downloadSettingsFromEnvironment();

// Downloads model `mid` into settings.modelsDir. See ModelRegistry::downloadModel for the
// contract; this is the same with the settings given.
base::Result<std::string> downloadModelFolder(std::string_view mid,
                                              const ModelRegistry::EventSink& emit,
                                              const DownloadSettings& settings);

}  // namespace engine
