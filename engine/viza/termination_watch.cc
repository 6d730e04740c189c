#include "engine/viza/termination_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace viza {
namespace {

// Written by the handler, read by stopRequested(); -1 until installed.
volatile sig_atomic_t gWakeFd = -1;

void onTerminationSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  if (gWakeFd >= 0) (void)!write(gWakeFd, &byte, 1);
  errno = savedErrno;
}

}  // namespace

base::Result<std::unique_ptr<TerminationWatch>> TerminationWatch::install() {
  const pid_t parent = getppid();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(base::os_error("pipe2", "termination wake-up", errno));
  }
  gWakeFd = fds[1];
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    if (sigaction(signalNumber, &action, nullptr) != 0) {
      return std::unexpected(base::os_error("sigaction", "SIGTERM/SIGINT", errno));
    }
  }
  // The write end stays open for the process's life: a handler may run at any time.
  return std::unique_ptr<TerminationWatch>(new TerminationWatch(fds[0], parent));
}

TerminationWatch::~TerminationWatch() {
  close(readFd_);
}

bool TerminationWatch::stopRequested() {
  if (!signalled_) {
    char drained[64];
    for (;;) {
      const ssize_t got = read(readFd_, drained, sizeof drained);
      if (got > 0) {
        signalled_ = true;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // EAGAIN: nothing pending
    }
  }
  return signalled_ || getppid() != parentPid_;
}

}  // namespace viza
