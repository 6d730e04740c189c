/*
 * Runs a private PulseAudio daemon with two null sinks and a microphone whose sound comes from a
 * named pipe. Starting writes a script of devices, spawns the daemon, polls it with pactl until it
 * answers, opens the pipe and last starts a feeder thread. Clients find the daemon through an
 * environment variable that names its socket. Tests hand over samples under a lock, and the feeder
 * writes them at the pace of the sample rate, with silence when there are none. The destructor
 * stops the feeder, the daemon and the folder in that order.
 */
#include "tests/support/pulse_daemon.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/clock.h"

namespace test_support {
namespace {

constexpr const char* kDomain = "PulseDaemon";
constexpr int kFailed = -1;
constexpr auto kReadyLimit = std::chrono::seconds(15);
constexpr auto kPollStep = std::chrono::milliseconds(50);
constexpr auto kStopLimit = std::chrono::seconds(3);
constexpr auto kFeedTick = std::chrono::milliseconds(10);
constexpr auto kClientLimit = std::chrono::seconds(30);

base::Error failure(std::string message) {
  return base::Error{kDomain, kFailed, std::move(message)};
}

}  // namespace

base::Result<std::unique_ptr<PulseDaemon>> PulseDaemon::start(const Options& options) {
  // The feeder thread keeps a raw pointer to this object, so it lives on the heap, where its
  // address stays fixed. Each early return below destroys it, and the destructor cleans up
  // whatever was set up by then.
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon());
  daemon->options_ = options;
  char pattern[] = "/tmp/lc-pulse-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    return std::unexpected(failure(std::string("cannot make a folder: ") + std::strerror(errno)));
  }
  daemon->folder_ = pattern;
  const std::string& dir = daemon->folder_;
  for (const char* sub : {"/runtime", "/state", "/config"}) {
    std::filesystem::create_directory(dir + sub);
    ::chmod((dir + sub).c_str(), 0700);
  }
  daemon->socketPath_ = dir + "/runtime/native";
  const std::string fifo = dir + "/mic.fifo";
  {
    // The inner block closes the script, and so flushes it, before the daemon is spawned to read
    // it.
    std::ofstream script(dir + "/daemon.pa");
    // auth-anonymous lets clients connect without the daemon's cookie, so the socket path is all
    // they need.
    script << "load-module module-native-protocol-unix socket=" << daemon->socketPath_
           << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=" << kSinkName << "\n"
           << "load-module module-null-sink sink_name=" << kOtherSinkName << "\n"
           << "set-default-sink " << kSinkName << "\n"
           << "load-module module-pipe-source source_name=" << kMicName << " file=" << fifo
           << " format=s16le rate=" << options.micRate << " channels=" << options.micChannels
           << "\n"
           << "set-default-source " << kMicName << "\n";
    if (!script) return std::unexpected(failure("cannot write the daemon script"));
  }

  base::SpawnOptions spawn;
  // -n: no default configuration; the script alone defines the devices. Running as root is
  // allowed outside --system mode (the daemon only warns).
  spawn.argv = {"pulseaudio",
                "--daemonize=no",
                "-n",
                "-F",
                dir + "/daemon.pa",
                "--exit-idle-time=-1",
                "--use-pid-file=no",
                "--system=no",
                "--log-level=error",
                "--log-target=stderr"};
  // Points the home, runtime, state and configuration folders into the temporary one, so the
  // daemon does not mix with one the user runs.
  spawn.env = {{"HOME", dir},
               {"XDG_RUNTIME_DIR", dir + "/runtime"},
               {"PULSE_RUNTIME_PATH", dir + "/runtime"},
               {"PULSE_STATE_PATH", dir + "/state"},
               {"XDG_CONFIG_HOME", dir + "/config"}};
  spawn.unset_env = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "PULSE_SINK",
                     "PULSE_SOURCE"};
  // Nothing here reads the daemon's output, and an unread pipe could fill up and block it.
  spawn.pipe_stdout = false;
  spawn.pipe_stderr = false;
  auto child = base::ChildProcess::spawn(spawn);
  if (!child) {
    return std::unexpected(
        failure("cannot start pulseaudio (is the pulseaudio package "
                "installed?): " +
                child.error().message));
  }
  daemon->daemon_.emplace(std::move(*child));

  base::Clock& clock = base::SystemClock::instance();
  const auto deadline = clock.now() + kReadyLimit;
  for (;;) {
    // Checked on each round, so a daemon that fails at start is reported at once and not after the
    // full limit.
    if (auto ended = daemon->daemon_->try_wait()) {
      return std::unexpected(failure("pulseaudio exited at start (code " +
                                     std::to_string(ended->code) + ", signal " +
                                     std::to_string(ended->signal) + "); see its log above"));
    }
    // A reply to pactl shows that the daemon serves clients, which the mere existence of the
    // socket file would not.
    if (daemon->runClient({"pactl", "info"})) break;
    if (clock.now() > deadline) {
      return std::unexpected(failure("pulseaudio did not answer within 15 s"));
    }
    clock.sleep_for(kPollStep);
  }
  // A non-blocking open for writing fails while no process has the pipe open for reading, so it
  // comes after the daemon has answered. The same flag makes a write to a full pipe return EAGAIN
  // instead of blocking the feeder.
  daemon->micFd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (daemon->micFd_ < 0) {
    return std::unexpected(
        failure("cannot open the microphone pipe: " + std::string(std::strerror(errno))));
  }
  // Started last, because the feeder reads micFd_ and options_ without a lock.
  daemon->feeder_ = std::thread([d = daemon.get()] { d->feederMain(); });
  return daemon;
}

PulseDaemon::~PulseDaemon() {
  stopFeeder_ = true;
  // The join comes before the close, so the feeder cannot write to a closed or reused descriptor.
  if (feeder_.joinable()) feeder_.join();
  if (micFd_ >= 0) ::close(micFd_);
  if (daemon_) {
    // Asks the daemon to end and gives it up to three seconds to do so before the reset below.
    daemon_->terminate();
    base::Clock& clock = base::SystemClock::instance();
    const auto deadline = clock.now() + kStopLimit;
    while (!daemon_->try_wait() && clock.now() < deadline) clock.sleep_for(kPollStep);
    daemon_.reset();  // kills and reaps one that is still there
  }
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

std::map<std::string, std::string> PulseDaemon::clientEnv() const {
  return {{"PULSE_SERVER", "unix:" + socketPath_}};
}

void PulseDaemon::applyToThisProcess() const {
  // Replaces values already set. setenv is not safe while other threads read the environment, so
  // call this before starting any that do.
  for (const auto& [key, value] : clientEnv()) ::setenv(key.c_str(), value.c_str(), 1);
  ::unsetenv("PULSE_SINK");
  ::unsetenv("PULSE_SOURCE");
}

base::SpawnOptions PulseDaemon::clientCommand(std::vector<std::string> argv) const {
  base::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  spawn.env = clientEnv();
  // Either variable would override the default sink or source that the daemon script sets.
  spawn.unset_env = {"PULSE_SINK", "PULSE_SOURCE"};
  return spawn;
}

base::Result<std::string> PulseDaemon::runClient(std::vector<std::string> argv) const {
  // Taken before argv is moved away, for the error message.
  std::string name = argv.empty() ? "" : argv[0];
  auto spawn = clientCommand(std::move(argv));
  spawn.pipe_stderr = true;
  auto output = base::run_process(spawn, std::chrono::milliseconds(kClientLimit));
  if (!output) return std::unexpected(output.error());
  if (!output->status.success()) {
    return std::unexpected(failure(name + " failed: " + output->err));
  }
  return output->out;
}

// Replaces the queue: samples not yet taken from an earlier call are dropped. With several
// channels the samples are interleaved.
void PulseDaemon::feedMicrophone(std::vector<int16_t> samples) {
  std::lock_guard<std::mutex> guard(feedLock_);
  feed_ = std::move(samples);
  feedOffset_ = 0;
}

size_t PulseDaemon::microphonePending() const {
  std::lock_guard<std::mutex> guard(feedLock_);
  // Cannot underflow, since the feeder takes no more than what is left and a new feed resets the
  // offset. Zero means that the feeder has taken all samples, not that a client has recorded them.
  return feed_.size() - feedOffset_;
}

void PulseDaemon::feederMain() {
  // The pipe source delivers what is written as fast as it comes: pace it like a real device.
  base::Clock& clock = base::SystemClock::instance();
  const auto begin = clock.now();
  // Widened to 64 bits before multiplying. micChannels must be above zero, because the loop
  // divides by it.
  const uint64_t samplesPerSecond = uint64_t{options_.micRate} * options_.micChannels;
  uint64_t written = 0;
  std::vector<int16_t> chunk;
  while (!stopFeeder_.load()) {
    clock.sleep_for(kFeedTick);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - begin).count();
    // The amount due comes from the time since the start, not since the last tick, so late
    // wake-ups do not add up to drift. At 16000 Hz with 2 channels, 10050 microseconds give 321
    // samples, cut to 320 to keep whole frames.
    uint64_t due = static_cast<uint64_t>(elapsed) * samplesPerSecond / 1000000;
    due -= due % options_.micChannels;
    if (due <= written) continue;
    // Filled with zeros first, so what the queue cannot cover is silence: with 100 samples left
    // and 320 due, 220 zeros follow.
    chunk.assign(due - written, 0);
    {
      std::lock_guard<std::mutex> guard(feedLock_);
      size_t take = std::min(chunk.size(), feed_.size() - feedOffset_);
      std::copy_n(feed_.begin() + static_cast<std::ptrdiff_t>(feedOffset_), take, chunk.begin());
      feedOffset_ += take;
    }
    const char* data = reinterpret_cast<const char*>(chunk.data());
    size_t left = chunk.size() * sizeof(int16_t);
    while (left > 0) {
      ssize_t n = ::write(micFd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      // A full pipe means nobody records (the source idles): drop, as a real device would.
      if (n < 0 && errno == EAGAIN) break;
      // Other errors end the feeder thread for good.
      if (n <= 0) return;
      data += n;
      left -= static_cast<size_t>(n);
    }
    // Advances even when the pipe was full, so dropped sound is not made up for later in a burst.
    written = due;
  }
}

}  // namespace test_support
