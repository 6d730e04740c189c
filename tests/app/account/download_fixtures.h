// A view whose download runs start the fake download program of tests/support, with a plan
// per model key, and a loop that runs the UI tasks until a condition holds.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/account/model_downloads.h"
#include "app/account/model_scan.h"
#include "app/account/system_probe.h"
#include "tests/app/account/model_fixtures.h"
#include "tests/support/fake_ui_context.h"

namespace studio::testing {

inline constexpr auto kEventWait = std::chrono::seconds(20);

// Runs posted tasks until `done` holds; false after kEventWait of real time.
inline bool run_until(FakeUiContext& ui, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  for (;;) {
    ui.run_posted();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// True once `pid` names no process (reaped); a zombie still counts as present.
inline bool process_gone(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

class DownloadTest : public ::testing::Test {
 public:
  DownloadTest()
      : program_("RECORDER_NATIVE_BACKEND", LC_SOURCE_DIR "/tests/support/fake_model_download.py"),
        plan_env_("FAKE_DOWNLOAD_PLAN", (home_.home() / "plan.json").string()),
        log_env_("FAKE_DOWNLOAD_LOG", (home_.home() / "runs.jsonl").string()) {
    ViewStart start;
    start.model_states = updates::scan_all_models();
    view_ = std::make_unique<TranscriptView>(std::move(start));
    view_->model = "korv-omega-lite";
    write_plan();
  }

  static nlohmann::json line(const std::string& text) { return {{"line", text}}; }
  nlohmann::json marker_of(std::string_view key) const {
    return {{"touch", (home_.folder_of(key) / ".quenda-complete").string()}};
  }

 protected:
  // Steps of the fake program for `key` (see the script's help).
  void plan(const std::string& key, nlohmann::json steps, int exit_code = 0) {
    plan_[key] = {{"steps", std::move(steps)}, {"exit", exit_code}};
    write_plan();
  }
  // The arguments of every run of the fake program so far.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> result;
    std::ifstream in(home_.home() / "runs.jsonl");
    std::string text;
    while (std::getline(in, text)) result.push_back(nlohmann::json::parse(text));
    return result;
  }

  bool wait_idle() {
    return run_until(ui_, [&] { return !view_->downloading_model.has_value(); });
  }

  ModelHome home_;
  ScopedEnv program_;
  ScopedEnv plan_env_;
  ScopedEnv log_env_;
  FakeUiContext ui_;
  std::unique_ptr<TranscriptView> view_;

 private:
  void write_plan() { std::ofstream(home_.home() / "plan.json") << plan_.dump(); }
  nlohmann::json plan_ = nlohmann::json::object();
};

}  // namespace studio::testing
