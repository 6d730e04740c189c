// Notices, without work inside a signal handler, that the live backend should end: SIGTERM or
// SIGINT arrived, or the process that started it has gone.
// Thread rule: install() once per process; stopRequested() from one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/error.h"

namespace viza {

class TerminationWatch {
 public:
  // Installs SIGTERM and SIGINT handlers that only write one byte to a private pipe, so the
  // signal is noticed whichever thread takes it (threads made before main, such as a
  // sanitizer's, do not block signals). Started programs get default handlers back at exec.
  // Records the current parent process.
  static base::Result<std::unique_ptr<TerminationWatch>> install();
  ~TerminationWatch();

  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // True once SIGTERM or SIGINT has arrived (it stays true) or the parent process has changed
  // (the original parent died and the process was re-parented). Does not block.
  bool stopRequested();

 private:
  TerminationWatch(int readFd, pid_t parentPid) : readFd_(readFd), parentPid_(parentPid) {}

  int readFd_;  // read end of the pipe the handlers write to
  // The parent at start. The parent-death signal of prctl is not used: it fires when the
  // parent's spawning thread ends, which a threaded parent does while still running.
  pid_t parentPid_;
  bool signalled_ = false;
};

}  // namespace viza
