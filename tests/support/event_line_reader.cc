/*
 * Reads lines from a descriptor on a background thread and keeps each with its arrival time. The
 * thread splits and parses without the lock, then adds the finished events under lock_ and wakes
 * the waiters. At the end of output, or on a read error, it sets ended_, which releases waits that
 * can no longer succeed.
 */
#include "tests/support/event_line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace test_support {
namespace {

constexpr size_t kReadChunk = 16384;
// The waits look again this often even without news, so a limit on a driven clock is seen.
constexpr auto kWaitStep = std::chrono::milliseconds(50);

}  // namespace

EventLineReader::EventLineReader(int fd, base::Clock& clock) : fd_(fd), clock_(clock) {
  reader_ = std::thread([this] { readerMain(); });
}

EventLineReader::~EventLineReader() {
  join();
}

// Blocks until reading ends, so the writing side must be closed first. A second call does nothing.
void EventLineReader::join() {
  if (reader_.joinable()) reader_.join();
}

void EventLineReader::readerMain() {
  std::string pending;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    std::vector<TimedEvent> complete;
    // A read may stop inside a line; the rest stays in pending until its newline comes.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded()) event = line;
      complete.push_back({clock_.now(), std::move(event)});
    }
    if (complete.empty()) continue;
    std::lock_guard<std::mutex> hold(lock_);
    for (TimedEvent& e : complete) events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> hold(lock_);
  // A last line without a newline is kept as a string, even if it is valid JSON.
  if (!pending.empty()) events_.push_back({clock_.now(), nlohmann::json(pending)});
  ended_ = true;
  changed_.notify_all();
}

std::vector<TimedEvent> EventLineReader::events() const {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

bool EventLineReader::ended() const {
  std::lock_guard<std::mutex> hold(lock_);
  return ended_;
}

bool EventLineReader::waitFor(const std::function<bool(const std::vector<TimedEvent>&)>& done,
                              std::chrono::milliseconds limit) const {
  const base::Clock::TimePoint giveUp = clock_.now() + limit;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    // Runs with lock_ held, so done must not call events() or ended(), which would deadlock. It
    // comes before the ended_ check so that the final events still count.
    if (done(events_)) return true;
    if (ended_ || clock_.now() >= giveUp) return false;
    changed_.wait_for(hold, kWaitStep);
  }
}

std::string eventType(const nlohmann::json& event) {
  if (!event.is_object()) return "";
  const auto type = event.find("type");
  return type != event.end() && type->is_string() ? type->get<std::string>() : "";
}

}  // namespace test_support
