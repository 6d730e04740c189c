// loopback_capture: raw 16 kHz mono float samples of the sound this machine plays (all of it but
// voice_engine's private replay, or only that of given processes), or the JSON list of
// applications playing sound.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "platform/audio/pulse_connection.h"
#include "platform/audio/sink_inputs.h"
#include "tools/loopback_capture/app_list.h"
#include "tools/loopback_capture/arguments.h"
#include "tools/loopback_capture/capture_run.h"

namespace {

constexpr const char* kPrefix = "loopback_capture: ";
constexpr int kFailure = 1;

int listApps() {
  auto connection = platform::audio::PulseConnection::connect("loopback_capture");
  if (!connection) {
    base::log_line(kPrefix, connection.error().message);
    return kFailure;
  }
  auto inputs = platform::audio::list_sink_inputs(**connection);
  if (!inputs) {
    base::log_line(kPrefix, inputs.error().message);
    return kFailure;
  }
  std::string text = loopback::appListJson(*inputs) + "\n";
  int error = 0;
  if (!loopback::writeAll(STDOUT_FILENO, text.data(), text.size(), &error)) return kFailure;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = loopback::parseArguments(args);
  if (!parsed) {
    base::log_line(kPrefix, parsed.error().message);
    return kFailure;
  }
  // A closed output shows as EPIPE from write, and ends the capture cleanly.
  signal(SIGPIPE, SIG_IGN);
  if (parsed->mode == loopback::Mode::kListApps) return listApps();

  // Termination requests are taken by one thread; every other thread (the sound server's too)
  // inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::atomic<bool> stop{false};
  std::thread signalWaiter([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stop = true;
  });
  signalWaiter.detach();

  loopback::CaptureTargets targets;
  if (parsed->mode == loopback::Mode::kCapturePids) {
    targets.all = false;
    targets.roots.insert(parsed->pids.begin(), parsed->pids.end());
  }
  auto result = loopback::runCapture(targets, STDOUT_FILENO, base::SystemClock::instance(), stop);
  if (!result) {
    base::log_line(kPrefix, result.error().message);
    return kFailure;
  }
  return 0;
}
