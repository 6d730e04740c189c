#include "engine/viza/termination_watch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "engine/viza/backend_log.h"
#include "engine/viza/run_off_main.h"

namespace viza {
namespace {

constexpr int kStopStatus = 0;
constexpr pid_t kInitPid = 1;

std::atomic<pid_t> gRecordedParent{0};
std::atomic<bool> gInstalled{false};
// The thread that waits for the signals; 0 until it runs.
std::atomic<pid_t> gSignalThread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read inside a signal handler");

// Runs only in threads that were started before main blocked the signals (a library's thread
// pool made while the program loads): hands the signal to the waiting thread, which takes
// thread-directed signals as well.
void forwardToSignalThread(int signalNumber) {
  const int savedErrno = errno;
  const pid_t waiter = gSignalThread.load();
  if (waiter > 0) syscall(SYS_tgkill, getpid(), waiter, signalNumber);
  errno = savedErrno;
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// A signal taken before the session listens: give it its default effect (ending the process).
[[noreturn]] void redeliverWithDefaultAction(int signalNumber) {
  signal(signalNumber, SIG_DFL);
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signalNumber);
  _exit(128 + signalNumber);  // not reached: the default action ends the process
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

struct TerminationWatch::State {
  std::mutex lock;
  std::condition_variable changed;
  std::function<void()> handler;  // guarded by lock; set by arm()
  bool armed = false;             // guarded by lock
  bool stopping = false;          // guarded by lock; the handler has been claimed
  base::Clock* clock = nullptr;

  // Waits until armed, then runs the handler once (a second stop waits for the first's exit).
  [[noreturn]] void stopWhenArmed(const char* why) {
    std::function<void()> run;
    {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [this] { return armed; });
      if (stopping) {
        for (;;) changed.wait(hold);  // the first stop is ending the process
      }
      stopping = true;
      run = handler;
    }
    backendLog(std::string("stopping: ") + why);
    if (run) run();
    std::fflush(nullptr);
    _exit(kStopStatus);
  }
};

void TerminationWatch::blockSignalsInMain() {
  gRecordedParent.store(getppid());
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

pid_t TerminationWatch::recordedParent() {
  const pid_t recorded = gRecordedParent.load();
  return recorded != 0 ? recorded : getppid();
}

base::Result<std::unique_ptr<TerminationWatch>> TerminationWatch::install(base::Clock& clock) {
  if (gInstalled.exchange(true)) {
    return std::unexpected(base::Error{"TerminationWatch", -1, "already installed"});
  }
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto state = std::make_shared<State>();
  state->clock = &clock;

  std::mutex started;
  std::condition_variable startedChanged;
  std::thread([state, &started, &startedChanged] {
    nameCurrentThread("viza.signals");
    {
      std::lock_guard<std::mutex> hold(started);
      gSignalThread.store(static_cast<pid_t>(syscall(SYS_gettid)));
    }
    startedChanged.notify_all();
    const sigset_t waited = terminationSignals();
    for (;;) {
      siginfo_t info{};
      const int signalNumber = sigwaitinfo(&waited, &info);
      if (signalNumber < 0) continue;  // EINTR
      {
        std::lock_guard<std::mutex> hold(state->lock);
        if (!state->armed) redeliverWithDefaultAction(signalNumber);
      }
      state->stopWhenArmed(signalNumber == SIGTERM ? "SIGTERM" : "SIGINT");
    }
  }).detach();
  {
    std::unique_lock<std::mutex> hold(started);
    startedChanged.wait(hold, [] { return gSignalThread.load() != 0; });
  }
  // Threads that do not block the signals would otherwise meet their default action.
  struct sigaction forward {};
  forward.sa_handler = forwardToSignalThread;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    if (sigaction(signalNumber, &forward, nullptr) != 0) {
      return std::unexpected(base::os_error("sigaction", "SIGTERM/SIGINT", errno));
    }
  }

  const pid_t parent = recordedParent();
  if (parent > kInitPid) {
    std::thread([state, parent] {
      nameCurrentThread("viza.parent");
      const auto sameParent = [parent] { return getppid() == parent; };
      if (!waitForProcessExit(parent, sameParent)) {
        while (sameParent()) state->clock->sleep_for(kParentPollInterval);
      }
      state->stopWhenArmed("the parent process exited");
    }).detach();
  }
  return std::unique_ptr<TerminationWatch>(new TerminationWatch(std::move(state)));
}

TerminationWatch::~TerminationWatch() = default;

void TerminationWatch::arm(std::function<void()> stopHandler) {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->handler = std::move(stopHandler);
    state_->armed = true;
  }
  state_->changed.notify_all();
}

bool waitForProcessExit(pid_t pid, const std::function<bool()>& stillWatched) {
  const int fd = openPidfd(pid);
  if (fd < 0) return errno == ESRCH;  // gone already; anything else: poll instead
  if (stillWatched()) {
    pollfd wait{fd, POLLIN, 0};
    while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
  }
  close(fd);
  return true;
}

}  // namespace viza
