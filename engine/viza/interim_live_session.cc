/*
 * Reports once that recognition is unavailable, then loops, draining and dropping commands until
 * shouldEnd sees a broken event pipe or a stop request.
 */
#include "engine/viza/interim_live_session.h"

#include <utility>

#include "engine/viza/backend_log.h"

namespace viza {

InterimLiveSession::InterimLiveSession(LiveSessionSetup setup) : setup_(std::move(setup)) {}

bool InterimLiveSession::shouldEnd() {
  // The loop writes no events after its first message, so readerGone has to probe the pipe; a
  // failed write alone would not reveal a reader that left later.
  if (setup_.emitter->isBroken() || setup_.emitter->readerGone()) return true;
  return setup_.termination != nullptr && setup_.termination->stopRequested();
}

int32_t InterimLiveSession::run() {
  setup_.commands->startReadingStdin();
  setup_.emitter->emitMessage("error", kEngineMissingMessage);
  backendLog(std::string("live session without recognition engine (engine choice ") +
             setup_.engineChoice + ")");
  while (!shouldEnd()) {
    ++passes_;
    // Nothing can act on a command without the engine; taking them keeps the queue bounded.
    const std::vector<VizaIPCCommand> taken = setup_.commands->drainCommands();
    // Sleeps only after an empty pass, so a burst of commands is drained without delay.
    if (taken.empty()) setup_.clock->sleep_for(kIdleSleep);
  }
  return 0;
}

}  // namespace viza
