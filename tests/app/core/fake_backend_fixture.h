// A live view whose backend is the recording stand-in from tests/support: each start leaves
// its argv and every command line it read in a private folder, so tests check what a real
// child process got.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/transcript_view.h"
#include "tests/app/core/temp_home.h"
#include "tests/app/core/view_fixtures.h"
#include "tests/support/fake_ui_context.h"

namespace studio::testing {

inline const std::string kFakeBackend = LC_SOURCE_DIR "/tests/support/fake_viza_backend.py";

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when no process with this pid exists (it was reaped, not left as a zombie).
inline bool process_gone(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

class FakeBackendTest : public ::testing::Test {
 protected:
  FakeBackendTest()
      : log_dir_(home_.home() / "fake_backend_log"),
        backend_env_("RECORDER_NATIVE_BACKEND", kFakeBackend),
        log_env_("FAKE_BACKEND_LOG_DIR", log_dir_.string()),
        exit_env_("FAKE_BACKEND_EXIT_AFTER_LINES", std::nullopt) {
    std::filesystem::create_directories(log_dir_);
    view_ = make_view();
    view_->model = "apple-ane";  // needs no model folder, so the backend starts
  }
  ~FakeBackendTest() override { view_.reset(); }

  // Runs posted tasks (unless told not to) until `done` holds; false after a few seconds.
  bool wait_until(const std::function<bool()>& done, bool run_tasks = true) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      if (run_tasks) ui_.run_posted();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (run_tasks) ui_.run_posted();
    return done();
  }

  pid_t backend_pid() const { return view_->backend_child->child().pid(); }

  // The argv the backend with this pid logged (without its program). Leaves posted tasks waiting.
  std::vector<std::string> logged_argv(pid_t pid) {
    const auto file = log_dir_ / (std::to_string(pid) + ".argv");
    const auto ready = log_dir_ / (std::to_string(pid) + ".ready");
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, false))
        << "backend " << pid << " never started";
    return nlohmann::json::parse(read_file(file)).get<std::vector<std::string>>();
  }

  // The command lines the backend with this pid has read so far, waiting for at least `count`.
  // Leaves posted tasks waiting.
  std::vector<std::string> logged_stdin(pid_t pid, size_t count) {
    const auto file = log_dir_ / (std::to_string(pid) + ".stdin");
    std::vector<std::string> lines;
    wait_until(
        [&] {
          lines.clear();
          std::istringstream in(read_file(file));
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return lines.size() >= count;
        },
        false);
    return lines;
  }

  size_t starts() {
    std::istringstream in(read_file(log_dir_ / "starts"));
    size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  bool status_contains(std::string_view text) const {
    for (const SharedText& status : view_->status_log) {
      if (status.str().find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempHome home_;
  std::filesystem::path log_dir_;
  ScopedEnv backend_env_;
  ScopedEnv log_env_;
  ScopedEnv exit_env_;
  FakeUiContext ui_;
  std::unique_ptr<TranscriptView> view_;
};

}  // namespace studio::testing
