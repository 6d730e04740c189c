/*
 * Connects each mode to the code that serves it and turns the outcome into an exit status or an
 * object for the caller. Modes without a subsystem share one path that logs the message, emits it
 * as an "error" event and returns the unavailable status. The download passes its progress through
 * the caller's emitter, while the live mode gets a session object to run later.
 */
#include "engine/viza/mode_dispatch.h"

#include <string>

#include "engine/model/model_registry.h"
#include "engine/viza/backend_log.h"
#include "engine/viza/developer_benchmark.h"
#include "engine/viza/prompt_language.h"
#include "engine/viza/viza_streaming_session.h"

namespace viza {
namespace {

int32_t reportUnavailable(Emitter& emitter, const std::string& what) {
  const std::string message = what + " is not available in this build";
  backendLog(message);
  emitter.emitMessage("error", message);
  return kModeUnavailableStatus;
}

// For the modes that run before the process's event writer exists.
int32_t reportUnavailableWithOwnWriter(const std::string& what) {
  // Built on the first call only, so a process whose mode never comes here makes no extra writer.
  static Emitter* const emitter = new Emitter();  // lives until exit, like the process's writer
  return reportUnavailable(*emitter, what);
}

}  // namespace

int32_t runInstallConfigMode() {
  return reportUnavailableWithOwnWriter("the agent configuration writer (--mcp-install-config)");
}

int32_t runToolServerMode() {
  return reportUnavailableWithOwnWriter("the agent tool server (--mcp-stdio)");
}

int32_t runBenchmarkMode(const BenchmarkOptions& benchmark, bool kvParity) {
  return runDeveloperBenchmark(benchmark, kvParity);
}

int32_t runDownloadMode(Emitter& emitter, const std::string& modelId) {
  base::Result<std::string> folder = engine::ModelRegistry::downloadModel(
      modelId, [&emitter](const nlohmann::json& event) { emitter.emit(event); });
  if (!folder) {
    // The log gets the model id and the full error description, the event only the message.
    backendLog("download of " + modelId + " failed: " + folder.error().describe());
    emitter.emitMessage("error", folder.error().message);
    return 1;
  }
  emitter.emit({{"type", "download_done"}, {"path", *folder}});
  return 0;
}

int32_t runFileMode(Emitter& emitter, const FileRunRequest&) {
  return reportUnavailable(emitter, "the media file transcription (--transcribe-file)");
}

ModelFolderLookup modelFolderLookup() {
  // The lambda captures nothing, so it can be copied freely and outlive this call. A model counts
  // as complete when the registry returns a folder for it.
  return
      [](std::string_view modelId) { return engine::ModelRegistry::modelDir(modelId).has_value(); };
}

std::unique_ptr<LiveSession> makeLiveSession(LiveSessionSetup setup) {
  // The setup is moved into the session, but its raw pointers still belong to others and must stay
  // valid while the session uses them.
  return std::make_unique<VizaStreamingSession>(std::move(setup), deviceSessionDeps());
}

}  // namespace viza
