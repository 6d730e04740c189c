/*
 * Stands in for the UI loop in tests: posted tasks and timers are only stored, and run when the
 * test calls run_posted or advance. A mutex guards the posted queue alone, since other threads may
 * add to it.
 */
#include "tests/support/fake_ui_context.h"

#include <optional>

namespace studio::testing {

void FakeUiContext::post(UiTask task) {
  std::lock_guard<std::mutex> lock(posted_mutex_);
  posted_.push_back(std::move(task));
}

TimerId FakeUiContext::start_timer(base::Clock::Duration delay, UiTask task) {
  const TimerId id = next_timer_id_++;
  timers_.emplace(id, Timer{clock_.now() + delay, std::move(task)});
  return id;
}

void FakeUiContext::cancel_timer(TimerId id) {
  // An id that already fired or was cancelled is ignored.
  timers_.erase(id);
}

void FakeUiContext::set_clipboard_text(std::string text) {
  clipboard_.push_back(std::move(text));
}

void FakeUiContext::choose_files(FileChooserRequest request,
                                 std::function<void(std::vector<std::string>)> done) {
  // Both queues grow and shrink together, so their fronts belong to the same request.
  chooser_requests_.push_back(std::move(request));
  chooser_answers_.push_back(std::move(done));
}

bool FakeUiContext::open_url(std::string url) {
  if (!is_web_url(url)) return false;
  opened_urls_.push_back(std::move(url));
  return true;
}

size_t FakeUiContext::run_posted() {
  size_t ran = 0;
  for (;;) {
    UiTask task;
    {
      // Released before the task runs, because a task that posts another would otherwise deadlock.
      std::lock_guard<std::mutex> lock(posted_mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    if (task) task();
    ++ran;
  }
}

void FakeUiContext::advance(base::Clock::Duration delay) {
  const base::Clock::TimePoint target = clock_.now() + delay;
  for (;;) {
    run_posted();
    // The earliest due timer; ids rise with start order, so ties go to the older timer.
    std::optional<TimerId> next;
    for (const auto& [id, timer] : timers_) {
      if (timer.due > target) continue;
      if (!next || timer.due < timers_.at(*next).due) next = id;
    }
    if (!next) break;
    // Taken out of the map before it runs, so the task may start or cancel timers freely.
    Timer timer = std::move(timers_.at(*next));
    timers_.erase(*next);
    // The clock stops at each due time. Advancing 50 ms with a timer at 10 that starts another of
    // 10 runs them at 10 and 20, then ends at 50.
    if (timer.due > clock_.now()) clock_.advance(timer.due - clock_.now());
    if (timer.task) timer.task();
  }
  if (target > clock_.now()) clock_.advance(target - clock_.now());
  run_posted();
}

bool FakeUiContext::answer_chooser(std::vector<std::string> paths) {
  if (chooser_answers_.empty()) return false;
  auto done = std::move(chooser_answers_.front());
  chooser_answers_.pop_front();
  chooser_requests_.pop_front();
  post([done = std::move(done), paths = std::move(paths)]() mutable { done(std::move(paths)); });
  return true;
}

}  // namespace studio::testing
