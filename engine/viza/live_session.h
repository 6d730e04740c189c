// What the live mode hands to its session, and the session's entry.
// Thread rule: a session is built on the main thread and run on the backend worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/viza/emitter.h"
#include "engine/viza/ipc_controller.h"
#include "engine/viza/termination_watch.h"

namespace viza {

struct LiveSessionSetup {
  std::string source;          // "mic", "system" or "both"
  std::string engineChoice;    // "korv-omega-lite", "zor-u6", ...
  std::string promptLanguage;  // parseAllowedLangs of the language setting
  std::string targetLang;      // live translation target, "none" for none
  bool localOnly = true;
  std::vector<int32_t> targetPids;
  std::string transcriptPath;  // "" writes no file
  bool kvInt8 = false;
  std::optional<std::string> systemDictationPath;
  Emitter* emitter = nullptr;                   // not owned; lives until the process exits
  std::shared_ptr<VizaIPCController> commands;  // the standard-input reader
  TerminationWatch* termination = nullptr;      // not owned
  base::Clock* clock = nullptr;                 // not owned
};

class LiveSession {
 public:
  virtual ~LiveSession() = default;
  // Runs the whole session; returns the process's exit status.
  virtual int32_t run() = 0;
};

}  // namespace viza
