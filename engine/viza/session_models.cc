/*
 * Fills the session's table of model functions with thin calls into the model registry; the
 * lambdas capture nothing and cache nothing, so the store can be copied freely and each lookup
 * asks the registry anew.
 */
#include "engine/viza/session_models.h"

namespace viza {

SessionModelStore registryModelStore() {
  namespace registry = engine::ModelRegistry;
  SessionModelStore store;
  store.resolveASRModelDir = [](std::string_view choice) {
    return registry::resolveASRModelDir(choice);
  };
  store.modelDir = [](std::string_view modelId) { return registry::modelDir(modelId); };
  store.downloadModel = [](std::string_view modelId, const registry::EventSink& emit) {
    return registry::downloadModel(modelId, emit);
  };
  store.listModels = [] { return registry::modelListJson(registry::listModels()); };
  store.kernelLibrary = [] { return registry::metallibURL(); };
  return store;
}

}  // namespace viza
