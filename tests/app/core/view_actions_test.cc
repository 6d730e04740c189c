// The view's audio-application refresh as the window calls it: the capture tool's list lands in
// the view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "app/core/transcript_view.h"
#include "tests/app/core/temp_home.h"
#include "tests/app/core/view_fixtures.h"
#include "tests/support/fake_ui_context.h"

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Upper bound for run_until; a refresh that finishes sooner ends the wait at once.
constexpr std::chrono::seconds kWaitLimit{10};

class AudioAppsMember : public ::testing::Test {
 protected:
  // The variable gets the script's path before the script exists. The body then writes the file,
  // so both are in place before a test body runs.
  AudioAppsMember() : tool_env_("RECORDER_AUDIO_TAP", (home_.home() / "list_apps").string()) {
    const fs::path tool = home_.home() / "list_apps";
    // The unnamed stream is closed at the end of this statement, before any test runs the script;
    // Linux refuses to execute a file that is still open for writing. Only the second entry has a
    // bundle_id, so the test also covers an entry without one.
    std::ofstream(tool) << "#!/bin/sh\n"
                           "[ \"$1\" = --list-apps ] || exit 2\n"
                           "echo '[{\"pid\": 9, \"name\": \"Slack\"}, {\"pid\": 8, \"name\": "
                           "\"Notes\", \"bundle_id\": \"n\"}]'\n";
    ::chmod(tool.c_str(), 0700);
  }

  // Runs the work posted to ui_ on the test thread between checks. The last call of done() still
  // counts a condition that came true in the final round.
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      ui_.run_posted();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  // Must stay declared before tool_env_, whose initializer calls home_.home().
  testing::TempHome home_;
  ScopedEnv tool_env_;
  testing::FakeUiContext ui_;
};

TEST_F(AudioAppsMember, ListOfTheCaptureToolLandsInTheView) {
  auto view = testing::make_view();
  view->refresh_audio_apps(ui_);
  EXPECT_TRUE(view->audio_apps_loading);
  ASSERT_TRUE(run_until([&] { return !view->audio_apps_loading; }));
  std::vector<std::tuple<int32_t, std::string, std::string>> listed;
  for (const AudioAppInfo& app : view->audio_apps) {
    listed.emplace_back(app.pid, app.name, app.bundle_id);
  }
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre(std::make_tuple(9, "Slack", ""),
                                                      std::make_tuple(8, "Notes", "n")));
}

}  // namespace
}  // namespace studio
