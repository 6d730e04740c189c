// The live session's command reader: a thread reads command lines from standard input (or a
// given descriptor) and queues the parsed commands; the session takes them once a pass.
// Thread-safe: every method may be called from any thread. Make it with std::make_shared:
// the reader thread holds only a weak reference, so dropping the controller stops queueing.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/viza/ipc_command.h"

namespace viza {

class VizaIPCController : public std::enable_shared_from_this<VizaIPCController> {
 public:
  static constexpr size_t kReadChunkBytes = 16384;
  // The reader's label; the thread is named kStdinReaderThreadName (the kernel keeps 15 bytes).
  static constexpr std::string_view kStdinReaderLabel = "com.zelo.viza.stdin-ipc";
  static constexpr std::string_view kStdinReaderThreadName = "viza.stdin-ipc";

  // Reads from `inputFd` (not owned, never closed); 0 is standard input.
  explicit VizaIPCController(int inputFd = 0);

  // Starts the reader thread once; later calls do nothing. The thread ends at the end of the
  // input or on a read error, silently; a last line without "\n" is discarded.
  void startReadingStdin();

  // Takes every queued command in arrival order, leaving the queue empty.
  std::vector<VizaIPCCommand> drainCommands();

  // True once the reader thread has seen the end of its input (or a read error).
  bool readerEnded() const { return readerEnded_->load(std::memory_order_acquire); }

 private:
  static void readLoop(std::weak_ptr<VizaIPCController> controller, int inputFd,
                       std::shared_ptr<std::atomic<bool>> ended);
  void enqueueLine(std::string_view line);

  const int inputFd_;
  std::mutex lock_;
  std::deque<VizaIPCCommand> commands_;  // guarded by lock_
  bool started_ = false;                 // guarded by lock_
  // Shared with the reader thread, which may outlive the controller.
  std::shared_ptr<std::atomic<bool>> readerEnded_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace viza
