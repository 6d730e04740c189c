// System-audio capture through the loopback_capture tool: starts it as a child, cuts its raw
// 16 kHz float output into blocks of 4000 samples for an AudioBlockQueue, and reports its end
// with its standard error text. The tool's standard error is drained while it runs into a
// bounded tail, so a chatty tool cannot stall the audio.
// Thread-safe: start/stop/destructor may be called from any thread. The destructor stops the
// reader and returns only after the child has been reaped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/clock.h"
#include "engine/viza/audio_block_queue.h"

namespace viza {

class SystemAudioTapRecorder {
 public:
  static constexpr const char* kToolName = "loopback_capture";
  static constexpr size_t kBlockSamples = 4000;
  static constexpr size_t kBlockBytes = kBlockSamples * sizeof(float);  // 16000
  static constexpr size_t kStderrTailBytes = 8192;
  // After the output ends, how long the rest of the tool's standard error is awaited.
  static constexpr std::chrono::milliseconds kStderrGrace{1000};
  // How long a tool asked to terminate may take before it is killed.
  static constexpr std::chrono::milliseconds kTerminateGrace{2000};

  struct SearchFolders {
    std::string executableDir;  // folder of the running program; empty: unknown
    std::string homeDir;        // empty: unknown
  };
  // The folders of this process: /proc/self/exe's folder and $HOME.
  static SearchFolders processFolders();
  // The first executable regular file of: <executableDir>/loopback_capture,
  // <executableDir>/../Resources/loopback_capture, <homeDir>/.cache/quenda/loopback_capture.
  // Relative folders are ignored: the current folder is never searched.
  static std::optional<std::string> findTapBinary();
  static std::optional<std::string> findTapBinary(const SearchFolders& folders);
  // The tool's arguments: none for all system audio, else "--pids" and "123,456".
  static std::vector<std::string> tapArguments(const std::vector<int32_t>& targetPids);
  // The message reported when the output ends: "[시스템] " and the trimmed text, with
  // "시스템 오디오 스트림 종료" in place of text that is not UTF-8.
  static std::string endMessage(const std::string& stderrText);

  SystemAudioTapRecorder(std::string tapBinaryPath, std::shared_ptr<AudioBlockQueue> outQueue,
                         std::vector<int32_t> targetPids,
                         base::Clock& clock = base::SystemClock::instance());
  ~SystemAudioTapRecorder();
  SystemAudioTapRecorder(const SystemAudioTapRecorder&) = delete;
  SystemAudioTapRecorder& operator=(const SystemAudioTapRecorder&) = delete;

  // Starts the reader thread (once; later calls do nothing).
  void start();
  // Sets the stopped flag and asks a running tool to terminate. Idempotent. A start racing
  // with it never leaves a tool running.
  void stop();
  // True once the reader has ended and its child has been reaped.
  bool finished() const { return finished_.load(); }
  // The running child's process id, when there is one (for diagnostics and tests).
  std::optional<pid_t> childPid() const;

 private:
  void readerMain();
  void readLoop(base::ChildProcess& child);
  void drainStderr(int fd);
  void appendStderr(const char* data, size_t size);
  void reap(base::ChildProcess& child);
  void wake();

  const std::string tapBinaryPath_;
  const std::shared_ptr<AudioBlockQueue> outQueue_;
  const std::vector<int32_t> targetPids_;
  base::Clock& clock_;

  mutable std::mutex lock_;
  std::optional<base::ChildProcess> proc_;  // guarded by lock_
  bool isStopped_ = false;                  // guarded by lock_
  bool started_ = false;                    // guarded by lock_
  int wakeRead_ = -1;                       // pipe that stop() writes to, to end a poll
  int wakeWrite_ = -1;
  std::thread reader_;
  std::atomic<bool> finished_{false};
  std::string stderrTail_;  // touched only by the reader thread
};

}  // namespace viza
