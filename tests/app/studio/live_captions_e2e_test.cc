// The whole road: speech played on the system output of a private sound server reaches the real
// voice_engine (engine "apple-ane") started by caption_studio, and shows up as a finished line in
// caption_studio's window under a private X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/app/studio/virtual_display.h"
#include "tests/support/pulse_daemon.h"

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStudio = LC_BINARY_DIR "/bin/caption_studio";
// Under the leak checker, what the desktop libraries keep to the end is not reported.
const std::string kLeakSuppressions =
    "suppressions=" LC_SOURCE_DIR "/tests/app/studio/lsan_desktop_libraries.supp";
const std::string kVoiceEngine = LC_BINARY_DIR "/bin/voice_engine";
// The sentence the real-audio test also uses: the small English model hears it well, where it
// mistook counted digits for other words now and then.
constexpr const char* kSpoken = "i think it is going to rain tomorrow";
// Its longer words, which a misheard line does not hold by chance the way "to" or "it" can.
const std::vector<std::string> kSpokenWords = {"think", "going", "rain", "tomorrow"};
// This test is about the road from the sound server to the window; how well the recogniser hears
// is system_dictation's own test. Its small English model misses many words of synthetic speech
// when the utterance is cut differently (as under load), so one spoken word is enough here.
constexpr int kWordsToRecognise = 1;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A finished system-audio line holding enough of the spoken words.
bool shows_finished_line(const std::string& shown) {
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[시스템] ") == std::string::npos) continue;
    std::istringstream words(lower(line));
    int heard = 0;
    for (std::string w; words >> w;) {
      heard += std::count(kSpokenWords.begin(), kSpokenWords.end(), w) > 0 ? 1 : 0;
    }
    if (heard >= kWordsToRecognise) return true;
  }
  return false;
}

TEST(LiveCaptionsEndToEnd, SpeechOnTheSystemOutputBecomesAFinishedLineInTheWindow) {
  ASSERT_TRUE(fs::exists(kVoiceEngine)) << "voice_engine is not built: " << kVoiceEngine;
  ASSERT_TRUE(fs::exists("/usr/bin/espeak-ng")) << "espeak-ng is needed for the speech";
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto display = VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error().describe();
  auto pulse = test_support::PulseDaemon::start();
  ASSERT_TRUE(pulse) << pulse.error().describe();

  std::string dir = (fs::temp_directory_path() / "studio_e2e_XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const fs::path home = dir;
  fs::create_directories(home / "Library/Application Support/Quenda");
  std::ofstream(home / "Library/Application Support/Quenda/settings.txt")
      << "model=apple-ane\nsource=system\nasr_lang=en\ntranslate=off\nauto_save_history=false\n";
  const fs::path dump = home / "window.txt";
  const fs::path clip = home / "speech.wav";
  {
    base::SpawnOptions speak;
    // The American voice suits the US English model.
    speak.argv = {"espeak-ng", "-v", "en-us", "-w", clip.string(), kSpoken};
    auto spoken = base::run_process(speak, 30s);
    ASSERT_TRUE(spoken && spoken->status.success()) << "espeak-ng could not speak";
  }

  base::SpawnOptions options;
  options.argv = {kStudio};
  options.env = (*pulse)->clientEnv();
  options.env.insert({{"HOME", home.string()},
                      {"DISPLAY", display->name()},
                      {"RECORDER_NATIVE_BACKEND", kVoiceEngine},
                      {"CAPTION_STUDIO_TEXT_DUMP", dump.string()},
                      {"XDG_RUNTIME_DIR", home.string()},
                      {"LSAN_OPTIONS", kLeakSuppressions}});
  options.unset_env = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUENDA_MODELS_DIR"};
  options.pipe_stdout = false;
  auto studio = base::ChildProcess::spawn(options);
  ASSERT_TRUE(studio) << studio.error().describe();

  ASSERT_TRUE(
      wait_until([&] { return read_file(dump).find("듣는 중…") != std::string::npos; }, 60s))
      << "the backend never said it listens; the window shows:\n"
      << read_file(dump);
  // Played twice with a pause, so a first utterance cut short at the start still leaves one.
  for (int round = 0; round < 2 && !shows_finished_line(read_file(dump)); ++round) {
    auto played = (*pulse)->runClient(
        {"paplay", std::string("--device=") + test_support::PulseDaemon::kSinkName, clip.string()});
    ASSERT_TRUE(played) << played.error().describe();
    wait_until([&] { return shows_finished_line(read_file(dump)); }, 20s);
  }
  EXPECT_TRUE(shows_finished_line(read_file(dump))) << "the window shows:\n" << read_file(dump);

  studio->terminate();
  ASSERT_TRUE(wait_until([&] { return studio->try_wait().has_value(); }, 15s));
  EXPECT_TRUE(studio->wait().success());
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
}  // namespace studio::testing
