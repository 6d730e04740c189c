// A UiContext for headless tests: posted tasks wait in a queue until the test runs them, timers
// fire when the test advances the manual clock, and clipboard, redraws, file choosers, reveals
// and opened URLs are recorded for checking.
// Thread rule: post() from any thread; everything else on the test's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/ui_context.h"
#include "base/clock.h"

namespace studio::testing {

class FakeUiContext final : public UiContext {
 public:
  FakeUiContext() = default;

  void post(UiTask task) override;
  TimerId start_timer(base::Clock::Duration delay, UiTask task) override;
  void cancel_timer(TimerId id) override;
  void request_redraw() override { ++redraws_; }
  void set_clipboard_text(std::string text) override;
  void choose_files(FileChooserRequest request,
                    std::function<void(std::vector<std::string>)> done) override;
  void reveal_in_file_manager(std::string path) override { revealed_.push_back(std::move(path)); }
  bool open_url(std::string url) override;
  base::Clock& clock() override { return clock_; }

  // Runs posted tasks, including those they post, until the queue is empty; returns how many ran.
  size_t run_posted();
  // Moves the clock forward, running each timer that falls due in due order (timers due at the
  // same instant in start order) and the tasks posted meanwhile.
  void advance(base::Clock::Duration delay);

  base::ManualClock& manual_clock() { return clock_; }
  size_t pending_timers() const { return timers_.size(); }
  int redraws() const { return redraws_; }
  const std::vector<std::string>& clipboard_history() const { return clipboard_; }
  const std::vector<std::string>& revealed() const { return revealed_; }
  const std::vector<std::string>& opened_urls() const { return opened_urls_; }
  // Requests still waiting for an answer, oldest first.
  const std::deque<FileChooserRequest>& chooser_requests() const { return chooser_requests_; }
  // Answers the oldest chooser request (empty paths: cancelled); false when none waits. The
  // answer arrives as a posted task, as a real chooser's would.
  bool answer_chooser(std::vector<std::string> paths);

 private:
  struct Timer {
    base::Clock::TimePoint due;
    UiTask task;
  };

  base::ManualClock clock_;
  std::mutex posted_mutex_;
  std::deque<UiTask> posted_;  // guarded by posted_mutex_
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_id_ = 1;
  int redraws_ = 0;
  std::vector<std::string> clipboard_;
  std::vector<std::string> revealed_;
  std::vector<std::string> opened_urls_;
  std::deque<FileChooserRequest> chooser_requests_;
  std::deque<std::function<void(std::vector<std::string>)>> chooser_answers_;
};

}  // namespace studio::testing
