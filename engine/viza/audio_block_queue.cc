/*
 * Passes audio blocks from back to front of a deque under one mutex, which also guards the error
 * slot. Samples are cleaned before the lock is taken, so that scan never holds up another thread.
 */
#include "engine/viza/audio_block_queue.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace viza {

void zeroNonFinite(std::vector<float>& samples) {
  for (float& x : samples) {
    if (!std::isfinite(x)) x = 0.0f;
  }
}

AudioBlockQueue::AudioBlockQueue(size_t maxCapacity) : maxCap_(std::max<size_t>(maxCapacity, 1)) {}

void AudioBlockQueue::push(AudioBlock block) {
  zeroNonFinite(block);
  std::lock_guard<std::mutex> guard(lock_);
  while (items_.size() >= maxCap_) items_.pop_front();
  items_.push_back(std::move(block));
}

// Can leave the queue above maxCap_, and the next push then trims from the front, which drops the
// returned blocks first. With a capacity of 3, two queued and two returned make 4; a push removes
// two and ends with 3.
void AudioBlockQueue::pushFront(std::vector<AudioBlock> blocks) {
  if (blocks.empty()) return;
  for (AudioBlock& block : blocks) zeroNonFinite(block);
  std::lock_guard<std::mutex> guard(lock_);
  items_.insert(items_.begin(), std::make_move_iterator(blocks.begin()),
                std::make_move_iterator(blocks.end()));
}

std::optional<AudioBlock> AudioBlockQueue::pop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (items_.empty()) return std::nullopt;
  AudioBlock block = std::move(items_.front());
  items_.pop_front();
  return block;
}

void AudioBlockQueue::reportError(std::string message) {
  std::lock_guard<std::mutex> guard(lock_);
  errorMsg_ = std::move(message);
}

std::optional<std::string> AudioBlockQueue::popError() {
  std::lock_guard<std::mutex> guard(lock_);
  // Moving out of an optional leaves it engaged with a moved-from string, so without the reset the
  // next call would report a message again.
  std::optional<std::string> message = std::move(errorMsg_);
  errorMsg_.reset();
  return message;
}

size_t AudioBlockQueue::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return items_.size();
}

}  // namespace viza
