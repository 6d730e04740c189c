// Ends the live backend on SIGTERM, SIGINT or the exit of the process that started it. The
// signals are blocked in every thread (from main, before any thread starts) and taken by one
// thread with sigwaitinfo; a thread that a library started before main, which does not block
// them, forwards them to that thread from a handler that does nothing else; the parent is watched
// through a pidfd, or by polling getppid where pidfds are not available. Until the session arms the
// watch, a signal keeps its default effect; once armed, the stop handler runs and the process exits
// with status 0. Thread-safe: arm() may be called from any thread; the watch lives until the
// process ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace viza {

class TerminationWatch {
 public:
  // How often the parent is looked for when no pidfd can be had.
  static constexpr std::chrono::milliseconds kParentPollInterval{50};

  // Blocks SIGTERM and SIGINT in the calling thread, so every thread made after it inherits the
  // mask, and records the current parent process. Call first thing in main.
  static void blockSignalsInMain();
  // The parent recorded by blockSignalsInMain (or, without it, the current one).
  static pid_t recordedParent();

  // Starts the signal and parent threads (once per process; later calls fail). Signals that
  // were not blocked by blockSignalsInMain are blocked in the calling thread only.
  static base::Result<std::unique_ptr<TerminationWatch>> install(
      base::Clock& clock = base::SystemClock::instance());
  ~TerminationWatch();

  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // From now on a stop runs `stopHandler` once, on the watch's thread, and then ends the
  // process with status 0. A parent that exited before (even before the watch began) stops the
  // process at once. A parent id below 2 (already adopted by init) is not watched.
  void arm(std::function<void()> stopHandler);

  struct State;

 private:
  explicit TerminationWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Blocks until process `pid` has exited, watching it through a pidfd; `stillWatched` is asked
// right after the pidfd is made, to rule out a reused pid. Returns false, without waiting, when
// no pidfd can be made for a reason other than the process being gone (the caller then polls).
bool waitForProcessExit(pid_t pid, const std::function<bool()>& stillWatched);

}  // namespace viza
