#include "app/core/file_transcription.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/core/fake_backend_fixture.h"

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

const std::string kFakeFileBackend = LC_SOURCE_DIR "/tests/support/fake_file_backend.py";

TEST(FileRunCommandLine, FollowsTheSettings) {
  const BackendProgram native{{"/opt/voice_engine"}, true};
  const BackendProgram script{{"/usr/bin/python3", "-X", "utf8", "/opt/backend.py"}, false};
  // The default already has Korean on, so turning English off and Japanese on gives "ko,ja".
  AsrLangs ko_ja;
  ko_ja.en = false;
  ko_ja.ja = true;
  struct Case {
    const char* name;
    const BackendProgram& program;
    AsrLangs langs;
    const char* model;
    const char* translate;
    bool save;
    bool local_only;
    std::vector<std::string> expected;
  };
  // The path has a space and must stay one argument, with no quoting. A native program gets
  // exactly one of --local-only and --allow-network; --no-save appears only when saving is off,
  // and --model-choice only when the model name is not empty.
  const std::vector<Case> cases = {
      {"native, saved, local, with a model",
       native,
       AsrLangs{},
       "korv-omega",
       "off",
       true,
       true,
       {"/opt/voice_engine", "--transcribe-file", "/m/a b.mp4", "--language", "ko,en",
        "--translate", "off", "--local-only", "--model-choice", "korv-omega"}},
      {"native, not saved, network, no model",
       native,
       ko_ja,
       "",
       "ja",
       false,
       false,
       {"/opt/voice_engine", "--transcribe-file", "/m/a b.mp4", "--language", "ko,ja",
        "--translate", "ja", "--allow-network", "--no-save"}},
      {"script never gets the network flags",
       script,
       AsrLangs{},
       "lite",
       "en",
       false,
       true,
       {"/usr/bin/python3", "-X", "utf8", "/opt/backend.py", "--transcribe-file", "/m/a b.mp4",
        "--language", "ko,en", "--translate", "en", "--no-save", "--model-choice", "lite"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_transcription_command_line(c.program, "/m/a b.mp4", c.langs, c.model,
                                              c.translate, c.save, c.local_only),
              c.expected)
        << c.name;
  }
}

// A file run against the stand-in backend, with its records in a private folder.
class FileRun : public ::testing::Test {
 protected:
  FileRun()
      : log_dir_(home_.home() / "log"),
        backend_env_("RECORDER_NATIVE_BACKEND", kFakeFileBackend),
        log_env_("FAKE_BACKEND_LOG_DIR", log_dir_.string()),
        hang_env_("FAKE_FILE_BACKEND_HANG", std::nullopt) {
    fs::create_directories(log_dir_);
  }

  // The pids of the runs so far, one per line of the log, in the order written. A log that does
  // not exist yet reads as empty text, so the result is an empty list.
  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    std::istringstream in(testing::read_file(log_dir_ / "starts"));
    for (std::string line; std::getline(in, line);) pids.push_back(std::stoi(line));
    return pids;
  }

  // The order of these members matters: log_dir_ is built from home_, and log_env_ from log_dir_.
  // They are destroyed in reverse, so the environment guards go before the temporary home.
  testing::TempHome home_;
  fs::path log_dir_;
  ScopedEnv backend_env_;
  ScopedEnv log_env_;
  ScopedEnv hang_env_;
};

TEST_F(FileRun, SendsEachNonBlankLineAndReapsTheRun) {
  auto [sender, receiver] = base::make_channel<Event>();
  // The call returns only after the run has ended, so the events are already in the channel and
  // can be drained below without waiting.
  auto ran =
      run_file_transcription_blocking(*sender, "/m/클립.mp4", AsrLangs{}, "", "off", true, true);
  ASSERT_TRUE(ran) << ran.error().message;
  std::vector<Event> events;
  while (auto event = receiver->try_receive()) events.push_back(std::move(*event));
  BackendMsg::Text line;
  line.text = "[00:00:00.000 → 00:00:01.500] [영상] spoken in 클립.mp4";
  // The whole list is compared, so an event for a blank line, or one out of order, would fail the
  // test.
  const std::vector<Event> expected = {
      Event::message(BackendMsg{BackendMsg::Status{"progress 클립.mp4"}}),
      Event::message(BackendMsg{BackendMsg::Status{"raw output 클립.mp4"}}),
      Event::message(BackendMsg{line}),
  };
  EXPECT_EQ(events, expected);
  const auto pids = started();
  ASSERT_EQ(pids.size(), 1u);
  // A zombie still answers the pid probe, so this proves that the child was waited for and not
  // just that it ended.
  EXPECT_TRUE(testing::process_gone(pids[0]));
  EXPECT_EQ(
      nlohmann::json::parse(testing::read_file(log_dir_ / (std::to_string(pids[0]) + ".argv"))),
      nlohmann::json({"--transcribe-file", "/m/클립.mp4", "--language", "ko,en", "--translate",
                      "off", "--local-only"}));
}

TEST_F(FileRun, GoneReceiverKillsAndReapsTheRun) {
  hang_env_.set("1");
  auto [sender, receiver] = base::make_channel<Event>();
  // The call blocks for as long as the child lives, so it needs its own thread while this one
  // holds the receiver and then drops it.
  std::thread run([sender = sender] {
    auto ran =
        run_file_transcription_blocking(*sender, "/m/long.mp4", AsrLangs{}, "", "off", true, true);
    // Losing the receiver is a normal way to stop: the call still reports success.
    EXPECT_TRUE(ran);
  });
  // The run is under way once its first line has come.
  std::optional<Event> first = receiver->receive_for(std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value()) << "the stand-in backend never spoke";
  const auto pids = started();
  ASSERT_EQ(pids.size(), 1u);
  // Seen alive before the receiver goes, so its end can be put down to the drop.
  EXPECT_FALSE(testing::process_gone(pids[0]));
  { auto gone = std::move(receiver); }
  run.join();  // returns although the stand-in never ends by itself
  EXPECT_TRUE(testing::process_gone(pids[0])) << "the killed run was left as a zombie";
}

TEST_F(FileRun, ProgramThatCannotStartIsAnError) {
  // Neither path exists, so both the native program and the Python fallback are ruled out for this
  // test.
  ScopedEnv no_backend("RECORDER_NATIVE_BACKEND", (home_.home() / "none").string());
  ScopedEnv no_python("RECORDER_PYTHON", (home_.home() / "no-python").string());
  auto [sender, receiver] = base::make_channel<Event>();
  auto ran =
      run_file_transcription_blocking(*sender, "/m/a.mp4", AsrLangs{}, "", "off", true, true);
  EXPECT_FALSE(ran);
  // The failure comes back only as the return value; no event is sent for it.
  EXPECT_FALSE(receiver->try_receive().has_value());
}

}  // namespace
}  // namespace studio
