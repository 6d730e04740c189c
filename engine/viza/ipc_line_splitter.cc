/*
 * Rebuilds lines from chunks cut at arbitrary points, keeping a partial line in buffer_ between
 * calls to feed.
 */
#include "engine/viza/ipc_line_splitter.h"

#include <utility>

namespace viza {

IPCLineSplitter::IPCLineSplitter(LineHandler onLine, size_t maxLineBytes)
    : onLine_(std::move(onLine)), maxLineBytes_(maxLineBytes) {
  buffer_.reserve(kInitialCapacity < maxLineBytes_ ? kInitialCapacity : maxLineBytes_);
}

void IPCLineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t newline = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, newline);
    if (!discarding_) {
      for (const char byte : piece) {
        if (byte == '\r') continue;
        // With a limit of 4, "abcd" fits, but "abcde" is dropped and counted once; discarding_
        // then skips input up to the next newline.
        if (buffer_.size() == maxLineBytes_) {
          discarding_ = true;
          ++discardedLines_;
          buffer_.clear();
          buffer_.shrink_to_fit();
          buffer_.reserve(kInitialCapacity < maxLineBytes_ ? kInitialCapacity : maxLineBytes_);
          break;
        }
        buffer_.push_back(byte);
      }
    }
    if (newline == std::string_view::npos) return;
    // The handler sees buffer_ itself, which is cleared next, so it must copy what it keeps.
    if (!discarding_ && !buffer_.empty()) onLine_(buffer_);
    buffer_.clear();
    discarding_ = false;
    chunk.remove_prefix(newline + 1);
  }
}

}  // namespace viza
