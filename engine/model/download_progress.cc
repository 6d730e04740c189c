/*
 * Counts bytes under a lock and hands the running total to the event sink outside it. The sink and
 * clock are held by reference, so both must outlive the object.
 */
#include "engine/model/download_progress.h"

namespace engine {

DownloadProgress::DownloadProgress(int64_t total, base::Clock& clock,
                                   const ModelRegistry::EventSink& emit)
    : total_(total), clock_(clock), emit_(emit) {}

void DownloadProgress::add(int64_t bytes) {
  int64_t toReport = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    got_ += bytes;
    const base::Clock::TimePoint now = clock_.now();
    // Bytes held back here are already in got_ and show up in the next event: calls at 0, 50 and
    // 90 ms report at 0 and 90.
    if (lastEvent_ && now - *lastEvent_ < kProgressInterval) return;
    lastEvent_ = now;
    toReport = got_;
  }
  send(toReport);
}

void DownloadProgress::addAndReport(int64_t bytes) {
  int64_t toReport = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    got_ += bytes;
    lastEvent_ = clock_.now();
    toReport = got_;
  }
  send(toReport);
}

int64_t DownloadProgress::got() const {
  std::lock_guard<std::mutex> guard(lock_);
  return got_;
}

void DownloadProgress::send(int64_t got) const {
  if (emit_) emit_({{"type", "download"}, {"got", got}, {"total", total_}});
}

}  // namespace engine
