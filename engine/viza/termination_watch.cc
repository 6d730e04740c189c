#include "engine/viza/termination_watch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace viza {

base::Result<std::unique_ptr<TerminationWatch>> TerminationWatch::install() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) {
    return std::unexpected(base::os_error("pthread_sigmask", "SIGTERM/SIGINT", error));
  }
  const int fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return std::unexpected(base::os_error("signalfd", "SIGTERM/SIGINT", errno));
  return std::unique_ptr<TerminationWatch>(new TerminationWatch(fd, getppid()));
}

TerminationWatch::~TerminationWatch() {
  close(signalFd_);
}

bool TerminationWatch::stopRequested() {
  if (!signalled_) {
    signalfd_siginfo info{};
    while (true) {
      const ssize_t got = read(signalFd_, &info, sizeof info);
      if (got == static_cast<ssize_t>(sizeof info)) {
        signalled_ = true;
        break;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // EAGAIN: nothing pending
    }
  }
  return signalled_ || getppid() != parentPid_;
}

}  // namespace viza
