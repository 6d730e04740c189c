// The live session used while the recognition engine is not built: it keeps the line channel
// working (commands are read and taken, events can be written) and says that recognition is
// unavailable. It ends, with status 0, when the event pipe breaks or its reader goes away, on
// SIGTERM or SIGINT, or when the parent process dies.
// Thread rule: run() on one thread.
#pragma once

#include <atomic>
#include <chrono>

#include "engine/viza/live_session.h"

namespace viza {

class InterimLiveSession final : public LiveSession {
 public:
  static constexpr std::chrono::milliseconds kIdleSleep{15};
  static constexpr const char* kEngineMissingMessage =
      "the speech recognition engine is not built into this voice_engine yet";

  explicit InterimLiveSession(LiveSessionSetup setup);
  int32_t run() override;

  // Passes of the loop so far (for tests).
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  bool shouldEnd();

  LiveSessionSetup setup_;
  std::atomic<uint64_t> passes_{0};
};

}  // namespace viza
