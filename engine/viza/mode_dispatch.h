// Where voice_engine's modes hand over to the subsystems that serve them. Modes whose
// subsystem is not in this build end with one "error" event saying so, and status 1.
// Thread rule: called by the entry only, on the thread its mode runs on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/viza/command_line.h"
#include "engine/viza/emitter.h"
#include "engine/viza/live_defaults.h"
#include "engine/viza/live_session.h"

namespace viza {

inline constexpr int32_t kModeUnavailableStatus = 1;

// The agent configuration writer; runs before the event writer exists.
int32_t runInstallConfigMode();
// The agent tool server on standard input and output; runs on the worker.
int32_t runToolServerMode();
// The developer timing run or the KV-cache parity run.
int32_t runBenchmarkMode(const BenchmarkOptions& benchmark, bool kvParity);
// One model folder download.
int32_t runDownloadMode(Emitter& emitter, const std::string& modelId);

struct FileRunRequest {
  std::string mediaPath;
  std::string engineChoice;
  std::string promptLanguage;
  std::string translateTo;
  int32_t maxChars = VoiceEngineOptions::kDefaultMaxChars;
  bool noSave = false;
  bool localOnly = true;
};
// One media file transcription; runs on the worker.
int32_t runFileMode(Emitter& emitter, const FileRunRequest& request);

// Whether a model folder is complete, as the model registry sees it.
ModelFolderLookup modelFolderLookup();
// The live session for the setup.
std::unique_ptr<LiveSession> makeLiveSession(LiveSessionSetup setup);

}  // namespace viza
