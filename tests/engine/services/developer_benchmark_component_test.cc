// The developer benchmarks as a program: voice_engine started on a programmed model folder and
// a spoken clip, its diagnostic lines read from standard error.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "engine/model/model_registry.h"
#include "engine/model/prompt_builder.h"
#include "tests/support/model_folder_fixtures.h"

#ifndef VOICE_ENGINE_PATH
#error "VOICE_ENGINE_PATH names the voice_engine binary under test"
#endif

namespace {

namespace fs = std::filesystem;

// What one run of the program left behind; after a run that did not complete, it holds the output
// gathered up to then.
struct ProgramRun {
  base::ExitStatus status;
  std::string out, err;
};

// Builds one model folder and one clip for the whole suite, since both are costly, and starts the
// program afresh for each run. Tests that need a different set of models make their own directory
// under the shared root and leave "models" as it is.
class DeveloperBenchmark : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test_support::ScratchFolder("bench-mode");
    auto name = engine::ModelRegistry::folderName("korv-omega-lite");
    ASSERT_TRUE(name);
    fs::create_directories(root_->file("models"));
    // The programmed model answers "Hello world" whatever the clip says, so the expected text does
    // not hang on recognition quality; the text begins after the transcript marker token.
    auto made = test_support::makeModelFolder(
        {"--out", root_->file("models/" + *name), "--size", "0.6B", "--program-text", "Hello world",
         "--program-start", std::to_string(engine::kTranscriptMarkerId)});
    ASSERT_TRUE(made) << made.error().describe();
    base::SpawnOptions speak;
    speak.argv = {"espeak-ng", "-w", root_->file("clip.wav"), "hello world"};
    auto spoken = base::run_process(speak, std::chrono::seconds(60));
    ASSERT_TRUE(spoken && spoken->status.success()) << "espeak-ng is needed for the clip";
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // The clip is the last thing the suite setup makes, so finding it shows that setup got past the
  // model folder too.
  void SetUp() override { ASSERT_TRUE(root_ && fs::exists(root_->file("clip.wav"))); }

  // Runs the program with its model directory and HOME pointed into scratch space, keeping
  // standard error apart from standard output because the tests judge the two separately. A run
  // that cannot be completed is recorded as a failure and still returns the partial output; a
  // fatal assertion is not possible here, as the function returns a value.
  ProgramRun run(std::vector<std::string> args, const std::string& models) {
    base::SpawnOptions options;
    options.argv = {VOICE_ENGINE_PATH};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env["QUENDA_MODELS_DIR"] = models;
    options.env["HOME"] = root_->path();
    options.pipe_stderr = true;
    base::ChildProcess::Output partial;
    auto done = base::run_process(options, std::chrono::minutes(4), &partial);
    EXPECT_TRUE(done) << done.error().describe() << "\n" << partial.err;
    if (!done) return {partial.status, partial.out, partial.err};
    return {done->status, done->out, done->err};
  }
  std::string clip() { return root_->file("clip.wav"); }
  std::string models() { return root_->file("models"); }
  static test_support::ScratchFolder* root_;
};
test_support::ScratchFolder* DeveloperBenchmark::root_ = nullptr;

// The models directory holds no aligner, so the log must report zero words and 0.0ms for that
// stage while still printing the text.
TEST_F(DeveloperBenchmark, TimingRunLogsItsLineAndTheText) {
  ProgramRun r = run({"--benchmark", clip(), "--model-choice", "korv-omega-lite"}, models());
  EXPECT_TRUE(r.status.success()) << r.err;
  EXPECT_EQ(r.out, "") << "the benchmarks write nothing but diagnostics";
  EXPECT_NE(r.err.find("[voice_engine] BENCHMARK [korv-omega-lite]: load="), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("x realtime, "), std::string::npos);
  EXPECT_NE(r.err.find("spec_cached_latency="), std::string::npos);
  EXPECT_NE(r.err.find("fa_latency=0.0ms (0 words)\nTEXT: Hello world\n"), std::string::npos)
      << r.err;
  // The draft decode offered the timed decode's tokens but the last: one accepted.
  EXPECT_NE(r.err.find("specAccepted=1/1"), std::string::npos) << r.err;
}

// Decodes the clip with both cache formats; exact=PASS and the two-token count pin the result, and
// both kv= labels must appear, so a run that used one format twice would fail.
TEST_F(DeveloperBenchmark, KvParityRunCompares16And8BitCaches) {
  ProgramRun r = run({"--test-kv8", clip(), "--model-choice", "korv-omega-lite"}, models());
  EXPECT_TRUE(r.status.success()) << r.err;
  EXPECT_NE(r.err.find("[voice_engine] KV8_PARITY: exact=PASS | FP16="), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ms (2 toks) 'Hello world' | INT8="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kv=fp16"), std::string::npos);
  EXPECT_NE(r.err.find("kv=int8"), std::string::npos);
}

TEST_F(DeveloperBenchmark, WithTheAlignerTheWordsAreTimed) {
  // A separate directory keeps the aligner out of "models", where the timing test relies on its
  // absence.
  const std::string withAligner = root_->file("models-fa");
  auto asrName = engine::ModelRegistry::folderName("korv-omega-lite");
  auto faName = engine::ModelRegistry::folderName("fa-tiny");
  ASSERT_TRUE(asrName && faName);
  fs::create_directories(withAligner);
  // The speech model is linked instead of built a second time; the program has to follow the link
  // to load it.
  fs::create_symlink(models() + "/" + *asrName, withAligner + "/" + *asrName);
  auto made = test_support::makeModelFolder(
      {"--out", withAligner + "/" + *faName, "--kind", "aligner", "--size", "fa-tiny"});
  ASSERT_TRUE(made) << made.error().describe();
  ProgramRun r = run({"--benchmark", clip(), "--model-choice", "korv-omega-lite"}, withAligner);
  EXPECT_TRUE(r.status.success()) << r.err;
  EXPECT_NE(r.err.find("ms (2 words)\nTEXT: Hello world\n"), std::string::npos) << r.err;
  // The search text includes "fa_latency=", so a real time such as 10.0ms does not match by its
  // ending.
  EXPECT_EQ(r.err.find("fa_latency=0.0ms"), std::string::npos) << r.err;
}

TEST_F(DeveloperBenchmark, FailuresEndWithStatusOne) {
  const std::string noFile = root_->file("absent.wav");
  // The two cases break one input each: the first has models but no audio file, the second has
  // audio but a models directory that was not created. Both end in the same log line.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string models, line;
  } cases[] = {
      {"missing audio",
       {"--benchmark", noFile, "--model-choice", "korv-omega-lite"},
       models(),
       "[voice_engine] Benchmark failed to load model or audio\n"},
      {"no model folder",
       {"--test-kv8", clip(), "--model-choice", "korv-omega-lite"},
       root_->file("empty-models"),
       "[voice_engine] Benchmark failed to load model or audio\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun r = run(c.args, c.models);
    // A crash by signal also counts as a failed run, so a normal exit is checked before its code.
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

// Here the model folder exists but its contents are unusable, which takes another path than a
// missing folder: the log line starts with "Benchmark error: " and the status is still 1.
TEST_F(DeveloperBenchmark, EngineLoadErrorIsLogged) {
  auto name = engine::ModelRegistry::folderName("korv-omega-lite");
  const std::string broken = root_->file("broken-models");
  fs::create_directories(broken + "/" + *name);
  // Each temporary stream is closed at the end of its statement, so both files are complete on
  // disk before the program starts.
  std::ofstream(broken + "/" + *name + "/omega_config.json") << "{}";
  std::ofstream(broken + "/" + *name + "/model.safetensors") << "short";
  ProgramRun r = run({"--benchmark", clip(), "--model-choice", "korv-omega-lite"}, broken);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("[voice_engine] Benchmark error: "), std::string::npos) << r.err;
}

}  // namespace
