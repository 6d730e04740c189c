// The byte count of one folder download and its "download" events, at most one per
// kProgressInterval (skipped files and the final event are reported at once).
// Thread-safe: add() and reportNow() may be called from several threads; the event is sent
// after the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "engine/model/model_registry.h"

namespace engine {

inline constexpr std::chrono::milliseconds kProgressInterval{80};

class DownloadProgress {
 public:
  DownloadProgress(int64_t total, base::Clock& clock, const ModelRegistry::EventSink& emit);

  // Adds bytes that arrived; reports when kProgressInterval has passed since the last event
  // (or none was sent yet).
  void add(int64_t bytes);
  // Adds bytes (a file already on disk, or 0) and reports at once.
  void addAndReport(int64_t bytes);

  int64_t got() const;

 private:
  void send(int64_t got) const;

  const int64_t total_;
  base::Clock& clock_;
  const ModelRegistry::EventSink& emit_;
  mutable std::mutex lock_;
  int64_t got_ = 0;                                  // guarded by lock_
  std::optional<base::Clock::TimePoint> lastEvent_;  // guarded by lock_
};

}  // namespace engine
