// The single writer of event lines: one compact JSON object and "\n" per event, written whole
// under a lock so lines from several threads never interleave.
// Thread-safe: emit() may be called from any thread; isBroken() and readerGone() take no lock.
#pragma once

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

namespace viza {

class Emitter {
 public:
  // The process's event writer: ignores SIGPIPE, keeps a close-on-exec duplicate of
  // descriptor 1 for events (children never inherit it) and points descriptor 1 at
  // descriptor 2 (or /dev/null without one), so any other printing lands on standard error.
  // When the duplicate cannot be made, events go to descriptor 1 and it is left as it is.
  // Make one per process.
  Emitter();
  // Writes events to `outFd` (not owned, never closed) and ignores SIGPIPE; leaves the
  // process's descriptors alone.
  explicit Emitter(int outFd);

  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Writes `event` (an object) as one line. Dropped without a word when the writer is broken,
  // when the value is not an object, or when it holds NaN or an infinity; invalid UTF-8 in
  // strings is replaced. The format's integer keys ("start_ms", "end_ms", "pause_ms", "got",
  // "total", "ms", "target_pids") are written as integers even when given as floats
  // (fraction truncated). Short writes and EINTR are retried until the line is out; any other
  // write error marks the writer broken. Never fails towards the caller.
  void emit(const nlohmann::json& event);

  // Convenience for {"type": type, "msg": message}.
  void emitMessage(const char* type, std::string_view message);

  // True once a write has failed; never cleared.
  bool isBroken() const { return isBroken_.load(std::memory_order_acquire); }

  // True when the event descriptor reports that its reader has gone (POLLERR or POLLHUP),
  // found without writing. Also marks the writer broken.
  bool readerGone();

  int outFd() const { return outFd_; }

 private:
  // Writes all of `bytes`; false on a real error. Call with lock_ held.
  bool writeAll(std::string_view bytes);

  int outFd_;
  std::mutex lock_;  // serialises writes
  std::atomic<bool> isBroken_{false};
};

}  // namespace viza
