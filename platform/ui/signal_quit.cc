/*
 * Carries a termination signal out of the signal handler into the Qt event loop through a pipe.
 * The handler does no more than write a byte, since very little may be called there; a socket
 * notifier wakes the loop, which empties the pipe and quits.
 */
#include "platform/ui/signal_quit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

#include "base/os_error.h"

namespace platform::ui {
namespace {

// Global because a signal handler receives no pointer to any object.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  // The signal may interrupt code that is about to read errno, so the write must not leave a
  // changed value behind.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a pending quit.
  [[maybe_unused]] ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

base::Result<void> quit_on_termination_signals() {
  // Non-blocking mode keeps the handler from stalling on a full pipe and lets the read loop stop
  // once the pipe is empty.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(base::os_error("pipe2", "signal pipe", errno));
  }
  auto* notifier =
      new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    char bytes[16];
    while (::read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::quit();
  });
  // Handlers go in last, so the first signal they catch already finds an open pipe and a notifier.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      return std::unexpected(base::os_error("sigaction", "SIGINT/SIGTERM", errno));
    }
  }
  return {};
}

}  // namespace platform::ui
