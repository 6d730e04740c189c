// A bounded FIFO of audio blocks between one capture thread and the session's worker, with one
// slot for the producer's last error. When full, a push drops the oldest block.
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace viza {

using AudioBlock = std::vector<float>;

class AudioBlockQueue {
 public:
  // maxCapacity below 1 is raised to 1.
  explicit AudioBlockQueue(size_t maxCapacity);

  // Appends a block, first dropping the oldest when `maxCap` or more are queued. NaN and
  // infinite samples are stored as 0, so one bad sample cannot poison later arithmetic.
  void push(AudioBlock block);
  // Puts blocks back in front of the queued ones, in their order; the capacity is not applied.
  void pushFront(std::vector<AudioBlock> blocks);
  // The oldest block, removed; nullopt when empty.
  std::optional<AudioBlock> pop();
  // Stores the message, replacing one not yet taken.
  void reportError(std::string message);
  // The stored message (or nullopt), cleared.
  std::optional<std::string> popError();
  size_t count() const;
  size_t maxCap() const { return maxCap_; }

 private:
  const size_t maxCap_;
  mutable std::mutex lock_;
  std::deque<AudioBlock> items_;         // guarded by lock_
  std::optional<std::string> errorMsg_;  // guarded by lock_
};

// Replaces NaN and infinite samples by 0 in place.
void zeroNonFinite(std::vector<float>& samples);

}  // namespace viza
