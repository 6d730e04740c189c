// A private sound server for tests: its own runtime folder, a null sink as the default output
// (and a second one that is not), and a pipe source as the default microphone, fed in real time
// from samples the test gives. Clients reach it through the environment that clientEnv() lists
// (applyToThisProcess() sets it for in-process clients and children). Stopped, and its folder
// removed, on destruction. Thread rule: one test thread; the feeder runs on its own thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"

namespace test_support {

class PulseDaemon {
 public:
  static constexpr const char* kSinkName = "lc_test_sink";
  static constexpr const char* kMicName = "lc_test_mic";
  static constexpr const char* kOtherSinkName = "lc_test_other";  // a second, non-default output

  struct Options {
    uint32_t micRate = 48000;
    uint32_t micChannels = 1;
  };

  // Starts the daemon and waits until it answers. Fails with the reason (pulseaudio missing,
  // the daemon refused to start, no answer in time).
  static base::Result<std::unique_ptr<PulseDaemon>> start(const Options& options);
  static base::Result<std::unique_ptr<PulseDaemon>> start() { return start(Options{}); }
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // PULSE_SERVER and friends for a client of this daemon.
  std::map<std::string, std::string> clientEnv() const;
  // Sets clientEnv() in this process (so in-process clients and their children use it).
  void applyToThisProcess() const;
  // Spawn options for a client program (pactl, paplay, parec) of this daemon.
  base::SpawnOptions clientCommand(std::vector<std::string> argv) const;
  // Runs a client program to its end; fails when it cannot start or exits non-zero.
  base::Result<std::string> runClient(std::vector<std::string> argv) const;

  // Plays interleaved 16-bit samples into the microphone in real time; silence follows them,
  // so the microphone keeps delivering. Replaces what is still being fed.
  void feedMicrophone(std::vector<int16_t> samples);
  // Samples of the last feed not yet written.
  size_t microphonePending() const;

  const std::string& folder() const { return folder_; }
  const Options& options() const { return options_; }

 private:
  PulseDaemon() = default;
  void feederMain();

  Options options_;
  std::string folder_;
  std::string socketPath_;
  std::optional<base::ChildProcess> daemon_;
  int micFd_ = -1;
  std::thread feeder_;
  std::atomic<bool> stopFeeder_{false};
  mutable std::mutex feedLock_;
  std::vector<int16_t> feed_;  // guarded by feedLock_
  size_t feedOffset_ = 0;      // guarded by feedLock_
};

}  // namespace test_support
