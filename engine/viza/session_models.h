// Where the live session finds, downloads and lists model folders: the model registry, behind
// plain functions so that tests can script folders and downloads.
// Thread-safety: the registry's functions are thread-safe; a scripted store states its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/model/model_registry.h"

namespace viza {

struct SessionModelStore {
  std::function<engine::ModelRegistry::ResolvedModel(std::string_view choice)> resolveASRModelDir;
  std::function<std::optional<std::string>(std::string_view modelId)> modelDir;
  // Blocks until the folder is complete; progress and errors go to `emit` as events.
  std::function<base::Result<std::string>(std::string_view modelId,
                                          const engine::ModelRegistry::EventSink& emit)>
      downloadModel;
  // The "items" of a "models" event.
  std::function<nlohmann::json()> listModels;
  std::function<std::optional<std::string>()> kernelLibrary;
};

// The store of the model registry.
SessionModelStore registryModelStore();

}  // namespace viza
