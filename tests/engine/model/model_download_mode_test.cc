// The download mode of voice_engine, run as a program against a local server.
#include <gtest/gtest.h>

#include "base/child_process.h"
#include "engine/model/model_registry.h"
#include "tests/engine/model/model_download_fixture.h"
#include "tests/support/http_servers.h"
#include "tests/support/model_folder_fixtures.h"

#ifndef LC_VOICE_ENGINE
#error "the download mode test needs the voice_engine program"
#endif

namespace {

using namespace download_fixture;

// Upper bound for one run of the program, so that a hung child fails the test instead of blocking
// the suite.
constexpr auto kRunLimit = std::chrono::minutes(2);

// What one run left behind. exitCode stays -1 when the program could not be run or did not exit
// normally, so it can't be mistaken for status 0 or 1.
struct ModeRun {
  int exitCode = -1;
  std::vector<nlohmann::json> events;  // every standard-output line, parsed
  std::string err;
};

// Runs the real program with its models folder pointed at a scratch folder. root_ is what the
// server hands out and models_ is where downloads land, so a test can compare the two.
class DownloadMode : public ::testing::Test {
 protected:
  ModeRun run(std::vector<std::string> args, std::optional<std::string> baseUrl) {
    base::SpawnOptions spawn;
    spawn.argv = {LC_VOICE_ENGINE};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env[engine::ModelRegistry::kModelsDirVariable] = models_.path();
    if (baseUrl) {
      spawn.env[engine::ModelRegistry::kModelBaseUrlVariable] = *baseUrl;
    } else {
      // Without this, a value inherited from the environment of the test run would reach the
      // child, and the cases without a server would depend on the machine.
      spawn.unset_env.push_back(engine::ModelRegistry::kModelBaseUrlVariable);
    }
    spawn.pipe_stderr = true;
    ModeRun result;
    auto output = base::run_process(spawn, kRunLimit);
    if (!output) {
      // A fatal ASSERT can't be used in a function that returns a value, so the failure is
      // recorded and the default result, with exit code -1, goes back.
      ADD_FAILURE() << output.error().describe();
      return result;
    }
    result.exitCode = output->status.exited ? output->status.code : -1;
    result.err = output->err;
    std::istringstream lines(output->out);
    std::string line;
    while (std::getline(lines, line)) {
      // With exceptions turned off, a malformed line yields a discarded value. That is not an
      // object, so the next check reports the offending text instead of ending the test with a
      // throw.
      auto event = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(event.is_object()) << "not an event line: " << line;
      result.events.push_back(event);
    }
    return result;
  }

  std::string folderOf(const std::string& modelId) const {
    return (fs::path(models_.path()) / *engine::ModelRegistry::folderName(modelId)).string();
  }

  test_support::ScratchFolder root_{"mode-served"};
  test_support::ScratchFolder models_{"mode-models"};
};

TEST_F(DownloadMode, DownloadsTheFolderAndEndsWithDownloadDone) {
  const std::vector<ServedFile> files = {
      {"omega_config.json", "{}"},
      {"vocab.json", randomBytes(2048, 71)},
      {"weights/part.bin", randomBytes(16 * kMiB, 72)},
      {"model.safetensors", safetensors(2 * kSafetensorsPage, /*aligned=*/true, 73)},
  };
  serveFolder(root_.path(), "fa-tiny", files);
  auto server = test_support::NginxServer::start(root_.path());
  ASSERT_TRUE(server) << server.error().describe();
  const ModeRun result = run({"--download-model", "fa-tiny"}, server->baseUrl());
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_GE(result.events.size(), 2u);
  EXPECT_EQ(result.events.back(),
            (nlohmann::json{{"type", "download_done"}, {"path", folderOf("fa-tiny")}}));
  // Stops one short of the end: everything before the final download_done must be a progress
  // event.
  for (size_t i = 0; i + 1 < result.events.size(); ++i) {
    EXPECT_EQ(result.events[i]["type"], "download") << result.events[i].dump();
  }
  for (const ServedFile& file : files) {
    // Compared inside EXPECT_TRUE so that a mismatch prints the file name and not 16 MiB of random
    // bytes.
    EXPECT_TRUE(readFile(fs::path(folderOf("fa-tiny")) / file.name) == file.bytes) << file.name;
  }
  EXPECT_EQ(readFile(fs::path(folderOf("fa-tiny")) / ".quenda-complete"),
            "qwen3_forced_aligner_tiny-KorvOmega-MLX");
}

TEST_F(DownloadMode, FailuresEndWithOneErrorEventAndStatusOne) {
  serveFolder(root_.path(), "fa", {{"ok.bin", "fine"}}, std::nullopt,
              {nlohmann::json{{"name", "../../evil"}, {"size", 4}}});
  writeFile(fs::path(root_.path()) / "evil", "evil");
  auto server = test_support::NginxServer::start(root_.path());
  ASSERT_TRUE(server) << server.error().describe();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> baseUrl;
    std::string message;
  };
  // The last case uses a known id whose folder was never served, so the manifest request itself
  // gets the 404.
  const Case cases[] = {
      {{"--download-model", "nope"}, server->baseUrl(), "모르는 모델: nope"},
      {{"--download-model", "fa"}, server->baseUrl(), "manifest의 잘못된 파일 이름: ../../evil"},
      {{"--download-model", "fa-tiny"},
       std::nullopt,
       "모델 서버가 설정되지 않았습니다 (환경 변수 QUENDA_MODEL_BASE_URL)"},
      {{"--download-model", "fa-tiny"}, server->baseUrl(), "HTTP 404"},
  };
  for (const Case& c : cases) {
    const ModeRun result = run(c.args, c.baseUrl);
    EXPECT_EQ(result.exitCode, 1) << c.message << ": " << result.err;
    // The error must be the only output line, with no progress event ahead of it.
    ASSERT_EQ(result.events.size(), 1u) << c.message;
    EXPECT_EQ(result.events[0], (nlohmann::json{{"type", "error"}, {"msg", c.message}}));
  }
  // Nothing reached outside the models folder.
  EXPECT_FALSE(fs::exists(fs::path(models_.path()).parent_path() / "evil"));
  EXPECT_FALSE(fs::exists(fs::path(models_.path()) / "evil"));
  // ok.bin stands before the bad name in the manifest, so its absence shows that the names are
  // checked before the first file is stored.
  EXPECT_FALSE(fs::exists(fs::path(folderOf("fa")) / "ok.bin"));
}

TEST_F(DownloadMode, WithoutAnIdTheLightModelIsTakenAndACompleteFolderNeedsNoServer) {
  // The marker's content is arbitrary here; its presence alone makes the folder complete.
  writeFile(fs::path(folderOf("korv-omega-lite")) / ".quenda-complete", "x");
  // The second form puts an option where the id could stand, and it must not be read as a model
  // id.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--download-model"},
        std::vector<std::string>{"--download-model", "--no-save"}}) {
    // No server is configured, so success shows that the completeness check comes before the check
    // for a server address.
    const ModeRun result = run(args, std::nullopt);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(result.events.size(), 1u);
    EXPECT_EQ(result.events[0],
              (nlohmann::json{{"type", "download_done"}, {"path", folderOf("korv-omega-lite")}}));
  }
}

}  // namespace
