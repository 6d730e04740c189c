/*
 * Turns the parsed command line into one mode, runs it and exits with its status. Modes that need
 * no event output are handled first, before the Emitter is created and descriptor 1 changes its
 * meaning. Download, file and live modes then share that one emitter. Tool server, file and live
 * runs go through runOffMain, while the others are called directly. Each path ends in exitWith, so
 * control never comes back to the caller.
 */
#include "engine/viza/voice_engine_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/home_folder.h"
#include "engine/model/model_registry.h"
#include "engine/viza/backend_log.h"
#include "engine/viza/command_line.h"
#include "engine/viza/live_defaults.h"
#include "engine/viza/mode_dispatch.h"
#include "engine/viza/prompt_language.h"
#include "engine/viza/run_off_main.h"

namespace viza {
namespace {

constexpr int32_t kStartFailedStatus = 1;

// std::exit does not unwind the stack: locals of the calling functions, the live session among
// them, are not destroyed. Cleanup that must happen has to be done before this call.
[[noreturn]] void exitWith(int32_t status) {
  std::fflush(nullptr);
  std::exit(status);
}

[[noreturn]] void runLiveMode(const VoiceEngineOptions& options, Emitter& emitter,
                              const std::string& promptLanguage) {
  // Early, so that a SIGTERM during start-up already ends the session with status 0.
  base::Result<std::unique_ptr<TerminationWatch>> termination = TerminationWatch::install();
  if (!termination) {
    backendLog("cannot watch for SIGTERM: " + termination.error().describe());
    emitter.emitMessage("error", "cannot start the live session: " + termination.error().message);
    exitWith(kStartFailedStatus);
  }

  LiveSessionSetup setup;
  setup.source = options.source;
  // Live mode picks its engine with a lookup of the model folders, whereas file mode below falls
  // back to a fixed name.
  setup.engineChoice = chooseLiveEngine(options.modelChoice, modelFolderLookup());
  setup.promptLanguage = promptLanguage;
  setup.targetLang = options.targetLang;
  setup.localOnly = options.localOnly;
  setup.targetPids = options.targetPids;
  setup.transcriptPath = liveTranscriptPath(options.noSave, options.outPath, base::home_folder(),
                                            std::chrono::system_clock::now());
  setup.kvInt8 = options.kvInt8;
  setup.systemDictationPath = systemDictationPath(engine::ModelRegistry::executableDir());
  setup.emitter = &emitter;
  setup.commands = std::make_shared<VizaIPCController>();
  // A borrowed pointer: the watch stays owned by the local result above, which lives as long as
  // the process because this function never returns.
  setup.termination = termination->get();
  setup.clock = &base::SystemClock::instance();

  std::unique_ptr<LiveSession> session = makeLiveSession(std::move(setup));
  // Capturing session by reference is sound because this frame stays in place until the status is
  // there to exit with.
  exitWith(runOffMain([&session] { return session->run(); }));
}

}  // namespace

void VoiceEngineMain::run(const std::vector<std::string>& args) {
  const VoiceEngineOptions options = parseVoiceEngineOptions(args);
  const VoiceEngineMode mode = selectVoiceEngineMode(options);

  // The cases need no break, as exitWith does not return. The dereferenced options rely on
  // selectVoiceEngineMode choosing a mode only when its value was given.
  switch (mode) {
    case VoiceEngineMode::installConfig:
      exitWith(runInstallConfigMode());
    case VoiceEngineMode::toolServer:
      exitWith(runOffMain([] { return runToolServerMode(); }));
    case VoiceEngineMode::benchmark:
    case VoiceEngineMode::kvParity:
      exitWith(runBenchmarkMode(*options.benchmark, mode == VoiceEngineMode::kvParity));
    default:
      break;
  }

  // From here on descriptor 1 is standard error; events go to the private copy.
  static Emitter* const emitter = new Emitter();

  if (mode == VoiceEngineMode::downloadModel) {
    exitWith(runDownloadMode(*emitter, *options.downloadModelId));
  }

  const std::string promptLanguage = parseAllowedLangs(options.language);
  if (mode == VoiceEngineMode::transcribeFile) {
    FileRunRequest request;
    request.mediaPath = *options.mediaPath;
    request.engineChoice = options.modelChoice.empty() ? "korv-omega-fa" : options.modelChoice;
    request.promptLanguage = promptLanguage;
    request.translateTo = options.fileTranslate;
    request.maxChars = options.maxChars;
    request.noSave = options.noSave;
    request.localOnly = options.localOnly;
    exitWith(runOffMain([&request] { return runFileMode(*emitter, request); }));
  }

  runLiveMode(options, *emitter, promptLanguage);
}

}  // namespace viza
