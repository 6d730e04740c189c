// Unbounded multi-producer channel with close. A send after close (or after the receiver is
// gone) is refused, never blocks and never crashes. An optional wake callback runs after each
// accepted send (outside the lock), for UI executors that must be poked.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <typename T>
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::function<void()> wake) : wake_(std::move(wake)) {}

  // False when the channel is closed; the value is dropped.
  bool send(T value) {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
      wake = wake_;
    }
    ready_.notify_one();
    if (wake) wake();
    return true;
  }

  // Blocks until a value arrives or the channel is closed and drained (then nullopt).
  std::optional<T> receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return pop_locked();
  }

  // Like receive() but gives up after `timeout` of real time.
  template <typename Rep, typename Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return pop_locked();
  }

  // Never blocks.
  std::optional<T> try_receive() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pop_locked();
  }

  // Refuses later sends; values already sent can still be received.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
  std::function<void()> wake_;
};

// A sender and receiver pair over one channel. When the Receiver is destroyed the channel
// closes, so senders learn the receiver has gone (send returns false).
template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) = default;
  // The channel this receiver held is closed, as if the receiver had been destroyed.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (channel_) channel_->close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~Receiver() {
    if (channel_) channel_->close();
  }
  Channel<T>& operator*() const { return *channel_; }
  Channel<T>* operator->() const { return channel_.get(); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

template <typename T>
std::pair<std::shared_ptr<Channel<T>>, Receiver<T>> make_channel(std::function<void()> wake = {}) {
  auto channel = std::make_shared<Channel<T>>(std::move(wake));
  return {channel, Receiver<T>(channel)};
}

}  // namespace base
