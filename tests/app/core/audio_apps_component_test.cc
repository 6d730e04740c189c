// The audio-application list against a private sound server and the real capture tool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/core/audio_apps.h"
#include "base/child_process.h"
#include "tests/app/core/temp_home.h"
#include "tests/support/pulse_daemon.h"

namespace studio {
namespace {

using namespace std::chrono_literals;
// With the 100 ms pause between attempts this gives the player at least five seconds to show up.
constexpr int kAttempts = 50;

const std::string kTool = std::string(LC_BINARY_DIR) + "/bin/loopback_capture";

TEST(AudioAppsComponent, PlayingPaplayIsListedWithItsPid) {
  ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool << " is not built";
  auto daemon = test_support::PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error().message;
  const std::string tone = (*daemon)->folder() + "/tone.wav";
  base::SpawnOptions sox;
  // The tone lasts 20 seconds so that the player is still sounding while the list is polled; a
  // short file could end before it is seen.
  sox.argv = {"sox", "-n", "-r", "44100", "-c", "2", tone, "synth", "20", "sine", "440"};
  auto made = base::run_process(sox, 60s);
  ASSERT_TRUE(made && made->status.success()) << "sox cannot make a tone";
  (*daemon)->applyToThisProcess();
  // Makes the listing run the tool from this build instead of searching for one.
  testing::ScopedEnv tap("RECORDER_AUDIO_TAP", kTool);

  auto player = base::ChildProcess::spawn((*daemon)->clientCommand({"paplay", tone}));
  ASSERT_TRUE(player) << player.error().message;
  std::optional<AudioAppInfo> found;
  for (int attempt = 0; attempt < kAttempts && !found; ++attempt) {
    for (const auto& app : list_audio_apps_blocking(LocatorRoots{})) {
      if (app.pid == player->pid()) found = app;
    }
    if (!found) std::this_thread::sleep_for(100ms);
  }
  // The player is stopped and reaped before the assertions below, because a failed ASSERT returns
  // at once and would leave it running.
  player->kill();
  player->wait();
  ASSERT_TRUE(found) << "paplay " << player->pid() << " not listed";
  EXPECT_EQ(found->name, "paplay");
}

}  // namespace
}  // namespace studio
