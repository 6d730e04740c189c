/*
 * Moves command lines from a blocking descriptor to a queue that the session can empty without
 * waiting on input. The detached reader thread feeds chunks to an IPCLineSplitter, whose handler
 * parses each line and queues the result under lock_, where drainCommands picks it up.
 */
#include "engine/viza/ipc_controller.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "engine/viza/ipc_line_splitter.h"
#include "engine/viza/run_off_main.h"

namespace viza {

VizaIPCController::VizaIPCController(int inputFd) : inputFd_(inputFd) {}

void VizaIPCController::startReadingStdin() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (started_) return;
    started_ = true;
  }
  // Blocked in read() until the input ends, so it is not joined: it holds only a weak
  // reference and its own shared flag.
  std::thread(readLoop, weak_from_this(), inputFd_, readerEnded_).detach();
}

std::vector<VizaIPCCommand> VizaIPCController::drainCommands() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<VizaIPCCommand> taken(std::make_move_iterator(commands_.begin()),
                                    std::make_move_iterator(commands_.end()));
  // Moving out leaves emptied elements behind in the deque, so they still have to be removed.
  commands_.clear();
  return taken;
}

void VizaIPCController::enqueueLine(std::string_view line) {
  // Parsing happens before the lock is taken, so a long line does not hold up drainCommands.
  std::optional<VizaIPCCommand> command = parseIPCCommandLine(line);
  if (!command) return;
  std::lock_guard<std::mutex> guard(lock_);
  commands_.push_back(std::move(*command));
}

void VizaIPCController::readLoop(std::weak_ptr<VizaIPCController> controller, int inputFd,
                                 std::shared_ptr<std::atomic<bool>> ended) {
  nameCurrentThread(kStdinReaderThreadName);
  IPCLineSplitter splitter([&controller](std::string_view line) {
    // Holds the controller for one line only; once it is gone, lines are still read but dropped.
    if (std::shared_ptr<VizaIPCController> alive = controller.lock()) alive->enqueueLine(line);
  });
  std::string chunk(kReadChunkBytes, '\0');
  for (;;) {
    const ssize_t got = read(inputFd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    splitter.feed(std::string_view(chunk.data(), static_cast<size_t>(got)));
  }
  ended->store(true, std::memory_order_release);
}

}  // namespace viza
