// Starts the real voice_engine and checks what its parent sees on the event pipe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "engine/model/model_registry.h"

#ifndef VOICE_ENGINE_PATH
#error "VOICE_ENGINE_PATH names the voice_engine binary under test"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 20s;  // a hang guard, far above a normal run

class VoiceEngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(VOICE_ENGINE_PATH)) << "voice_engine not built at " VOICE_ENGINE_PATH;
    std::string pattern = (fs::temp_directory_path() / "voice_engine_home_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override { fs::remove_all(home_); }

  base::SpawnOptions options(std::vector<std::string> args) const {
    base::SpawnOptions spawn;
    spawn.argv = {VOICE_ENGINE_PATH};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env["HOME"] = home_.string();
    // No model folder is complete and no download server is configured: nothing leaves the
    // machine and the modes fail at once.
    spawn.env["QUENDA_MODELS_DIR"] = (home_ / "models").string();
    spawn.unset_env = {"QUENDA_MODEL_BASE_URL"};
    // No sound server either: the microphone fails to start and the session goes on without it.
    spawn.env["PULSE_SERVER"] = "unix:" + (home_ / "no-sound-server").string();
    spawn.pipe_stdin = true;
    spawn.pipe_stdout = true;
    spawn.pipe_stderr = true;
    return spawn;
  }

  fs::path home_;
};

// Reads one line from the child's event pipe, waiting at most the run limit.
std::string readLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char c;
    const ssize_t got = read(fd, &c, 1);
    if (got <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  ADD_FAILURE() << "no complete event line; got \"" << line << "\"";
  return line;
}

// Reads event lines up to the session's "listening" status, after which it takes SIGTERM.
std::vector<nlohmann::json> readUntilListening(int fd) {
  std::vector<nlohmann::json> events;
  for (int i = 0; i < 16; ++i) {
    events.push_back(nlohmann::json::parse(readLine(fd), nullptr, false));
    if (events.back().is_object() && events.back().value("msg", "") == "듣는 중…") return events;
  }
  ADD_FAILURE() << "the session never listened";
  return events;
}

// The live mode on the built-in recogniser, which needs no model folder.
const std::vector<std::string> kLiveArgs = {"--no-save", "--model-tier", "apple-ane"};

// Every line of standard output is a JSON object with a string "type"; none at all is fine.
void expectOnlyEventLines(const std::string& out) {
  if (out.empty()) return;
  ASSERT_EQ(out.back(), '\n') << out;
  size_t start = 0;
  for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << "not an event line: " << line;
    ASSERT_TRUE(event.contains("type") && event["type"].is_string()) << line;
  }
}

// The pipe's read end is swapped for /dev/null: our end of the pipe is gone, while the
// ChildProcess still owns a valid descriptor number to close later.
void closeOurEndOfTheEventPipe(const base::ChildProcess& child) {
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  ASSERT_GE(dup3(devNull, child.stdout_fd(), O_CLOEXEC), 0);
  close(devNull);
}

base::ExitStatus waitWithLimit(base::ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<base::ExitStatus> status = child.try_wait()) return *status;
    usleep(10000);
  }
  ADD_FAILURE() << "voice_engine still running after the limit";
  child.kill();
  return child.wait();
}

TEST_F(VoiceEngineProcess, ClosedEventPipeEndsTheLiveModeWithStatusZero) {
  base::Result<base::ChildProcess> child = base::ChildProcess::spawn(options(kLiveArgs));
  ASSERT_TRUE(child.has_value()) << child.error().describe();
  const nlohmann::json first = nlohmann::json::parse(readLine(child->stdout_fd()));
  EXPECT_EQ(first["type"], "models");

  closeOurEndOfTheEventPipe(*child);
  const base::ExitStatus status = waitWithLimit(*child);
  EXPECT_TRUE(status.exited) << "signal " << status.signal;
  EXPECT_EQ(status.code, 0);
}

TEST_F(VoiceEngineProcess, TerminationSignalsEndTheLiveModeWithStatusZero) {
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber);
    base::Result<base::ChildProcess> child = base::ChildProcess::spawn(options(kLiveArgs));
    ASSERT_TRUE(child.has_value()) << child.error().describe();
    readUntilListening(child->stdout_fd());
    ASSERT_EQ(::kill(child->pid(), signalNumber), 0);
    const base::ExitStatus status = waitWithLimit(*child);
    EXPECT_TRUE(status.exited) << "killed by signal " << status.signal;
    EXPECT_EQ(status.code, 0);
  }
}

TEST_F(VoiceEngineProcess, DeathOfTheParentEndsTheLiveMode) {
  // A shell starts voice_engine in the background and exits a moment later (a parent gone
  // before voice_engine starts cannot be told from none); voice_engine inherits our event
  // pipe, so the pipe's end of input tells that it has gone.
  base::SpawnOptions spawn = options({});
  spawn.argv = {"/bin/sh", "-c", "\"$0\" --no-save --model-tier apple-ane & sleep 0.5",
                VOICE_ENGINE_PATH};
  spawn.pipe_stdin = false;
  base::Result<base::ChildProcess> parent = base::ChildProcess::spawn(spawn);
  ASSERT_TRUE(parent.has_value()) << parent.error().describe();
  EXPECT_TRUE(parent->wait().success());
  base::Result<base::ChildProcess::Output> rest = parent->read_all_and_wait(kRunLimit);
  ASSERT_TRUE(rest.has_value()) << "voice_engine outlived its parent: " << rest.error().describe();
  expectOnlyEventLines(rest->out);
}

TEST_F(VoiceEngineProcess, StandardOutputCarriesOnlyEventLines) {
  // Modes that fail here (no media file, no model, no download server) and whose standard
  // output is events or nothing; the configuration writer and the tool server speak their
  // own formats there.
  const std::vector<std::string> cases[] = {
      {"--benchmark", "missing.wav"},
      {"--test-kv8", "missing.wav"},
      {"--download-model"},
      {"--transcribe-file", "missing.wav"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.front());
    base::Result<base::ChildProcess::Output> run = base::run_process(options(args), kRunLimit);
    ASSERT_TRUE(run.has_value()) << run.error().describe();
    EXPECT_EQ(run->status.code, 1) << run->err;
    expectOnlyEventLines(run->out);
  }

  // Live mode: the session's output up to the closing of its input and events.
  base::Result<base::ChildProcess> live = base::ChildProcess::spawn(options(kLiveArgs));
  ASSERT_TRUE(live.has_value()) << live.error().describe();
  live->close_stdin();
  for (const nlohmann::json& event : readUntilListening(live->stdout_fd())) {
    expectOnlyEventLines(event.dump() + "\n");
  }
  ::kill(live->pid(), SIGTERM);
  base::Result<base::ChildProcess::Output> rest = live->read_all_and_wait(kRunLimit);
  ASSERT_TRUE(rest.has_value()) << rest.error().describe();
  EXPECT_TRUE(rest->out.empty()) << rest->out;
  EXPECT_EQ(rest->status.code, 0);
  EXPECT_NE(rest->err.find("[voice_engine] "), std::string::npos);
}

// The live engine choice as the session reports it on standard error. Without a loadable
// model the session ends by itself; the built-in recogniser's is stopped.
std::string liveEngineChoice(base::ChildProcess& child) {
  readLine(child.stdout_fd());
  child.terminate();
  base::Result<base::ChildProcess::Output> rest = child.read_all_and_wait(kRunLimit);
  if (!rest) return "run failed: " + rest.error().describe();
  const std::string marker = "engine choice ";
  const size_t at = rest->err.find(marker);
  if (at == std::string::npos) return "no engine choice in: " + rest->err;
  const size_t start = at + marker.size();
  return rest->err.substr(start, rest->err.find(')', start) - start);
}

TEST_F(VoiceEngineProcess, LiveEngineChoiceFollowsTheCompleteModelFolders) {
  struct ChoiceCase {
    std::vector<std::string> completeModels;
    std::vector<std::string> args;
    const char* expected;
  };
  const ChoiceCase cases[] = {
      {{}, {}, "korv-omega-lite"},
      {{"korv-omega"}, {}, "korv-omega"},
      {{"korv-omega", "korv-omega-zor-u6"}, {}, "zor-u6"},
      {{"korv-omega-zor-u6"}, {"--model-tier", "apple-ane"}, "apple-ane"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.expected);
    const fs::path models = home_ / "models";
    fs::remove_all(models);
    for (const std::string& model : c.completeModels) {
      const std::optional<std::string> folder = engine::ModelRegistry::folderName(model);
      ASSERT_TRUE(folder.has_value()) << model;
      fs::create_directories(models / *folder);
      std::ofstream(models / *folder / ".quenda-complete") << "";
    }
    std::vector<std::string> args = {"--no-save"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    base::Result<base::ChildProcess> child = base::ChildProcess::spawn(options(args));
    ASSERT_TRUE(child.has_value()) << child.error().describe();
    EXPECT_EQ(liveEngineChoice(*child), c.expected);
  }
}

TEST_F(VoiceEngineProcess, LiveModeMakesTheTranscriptFolderOwnerOnly) {
  base::Result<base::ChildProcess> child =
      base::ChildProcess::spawn(options({"--model-tier", "apple-ane"}));
  ASSERT_TRUE(child.has_value()) << child.error().describe();
  readUntilListening(child->stdout_fd());
  child->terminate();
  EXPECT_EQ(waitWithLimit(*child).code, 0);
  const fs::path folder = home_ / "Documents/Quenda";
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
