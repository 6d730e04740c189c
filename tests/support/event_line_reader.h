// Reads a child's event lines (one JSON object a line) on a thread of its own while the caller
// goes on, stamping each with the time it arrived. A line that is not JSON is kept as a string
// value, so nothing the child wrote is lost from a failure message.
// Thread-safe: events() and the waits from any thread. join() (or the destructor) before the
// descriptor is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace test_support {

struct TimedEvent {
  base::Clock::TimePoint arrived;
  nlohmann::json event;
};

class EventLineReader {
 public:
  EventLineReader(int fd, base::Clock& clock);
  ~EventLineReader();
  EventLineReader(const EventLineReader&) = delete;
  EventLineReader& operator=(const EventLineReader&) = delete;

  // Everything read so far, in order.
  std::vector<TimedEvent> events() const;
  // True once the output has ended.
  bool ended() const;
  // Waits until `done` holds for the events read so far, the output ends, or `limit` passes on
  // the clock; returns whether `done` held.
  bool waitFor(const std::function<bool(const std::vector<TimedEvent>&)>& done,
               std::chrono::milliseconds limit) const;
  void join();

 private:
  void readerMain();

  int fd_;
  base::Clock& clock_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<TimedEvent> events_;  // guarded by lock_
  bool ended_ = false;              // guarded by lock_
  std::thread reader_;
};

// The "type" of an event, or "" when it has none.
std::string eventType(const nlohmann::json& event);

}  // namespace test_support
