// Cuts a byte stream, arriving in chunks of any size, into command lines.
// "\r" bytes are dropped wherever they stand; "\n" ends a line; empty lines are skipped.
// A line longer than the cap is discarded up to its next "\n", so a hostile writer cannot make
// the reader hold unbounded memory. A last line without "\n" is never handed out.
// Thread rule: one instance is used by one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace viza {

class IPCLineSplitter {
 public:
  static constexpr size_t kDefaultMaxLineBytes = size_t{8} << 20;  // 8 MiB
  static constexpr size_t kInitialCapacity = 65536;

  using LineHandler = std::function<void(std::string_view line)>;

  explicit IPCLineSplitter(LineHandler onLine, size_t maxLineBytes = kDefaultMaxLineBytes);

  // Feeds one chunk; calls onLine for every complete line in it, in order.
  void feed(std::string_view chunk);

  // Lines discarded so far for being longer than the cap.
  size_t discardedLines() const { return discardedLines_; }

 private:
  LineHandler onLine_;
  size_t maxLineBytes_;
  std::string buffer_;
  bool discarding_ = false;  // inside an over-long line, skipping to its "\n"
  size_t discardedLines_ = 0;
};

}  // namespace viza
