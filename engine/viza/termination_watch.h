// Notices, without work inside a signal handler, that the live backend should end: SIGTERM or
// SIGINT arrived, or the process that started it has gone.
// Thread rule: install() on the main thread before any other thread starts (so every thread
// inherits the blocked signals and none takes them with the default action); stopRequested()
// from one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/error.h"

namespace viza {

class TerminationWatch {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread and opens a signalfd for them. Children
  // started through base::ChildProcess get an empty signal mask again.
  static base::Result<std::unique_ptr<TerminationWatch>> install();
  ~TerminationWatch();

  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // True once SIGTERM or SIGINT has arrived (it stays true) or the parent process has changed
  // (the original parent died and the process was re-parented). Does not block.
  bool stopRequested();

 private:
  TerminationWatch(int signalFd, pid_t parentPid) : signalFd_(signalFd), parentPid_(parentPid) {}

  int signalFd_;
  // The parent at start. The parent-death signal of prctl is not used: it fires when the
  // parent's spawning thread ends, which a threaded parent does while still running.
  pid_t parentPid_;
  bool signalled_ = false;
};

}  // namespace viza
