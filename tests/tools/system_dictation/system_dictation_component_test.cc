// The real tool on real speech: espeak-ng makes the audio, sox converts and makes silence.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"

namespace {
namespace fs = std::filesystem;

// Gives each test a scratch folder plus helpers that run programs as child processes; the tests
// judge the tool only by its exit status and the JSON it prints.
class SystemDictationTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/espeak-ng", "/usr/bin/sox"}) {
      ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/install-deps.sh";
    }
    // The process id keeps test processes that run at the same time apart; tests within one
    // process use the same path in turn, as TearDown removes it.
    dir_ = fs::temp_directory_path() / ("dictation_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed ASSERT leaves only this helper, not the test that called it: the failure is recorded
  // and the test body goes on.
  void run_ok(std::vector<std::string> argv) {
    base::SpawnOptions options;
    options.argv = std::move(argv);
    auto out = base::run_process(options, std::chrono::seconds(60));
    ASSERT_TRUE(out.has_value()) << out.error().describe();
    ASSERT_TRUE(out->status.success()) << options.argv[0] << ": " << out->err;
  }

  // Runs the tool; returns its stdout and checks the exit status is 0.
  std::string dictate(std::vector<std::string> args) {
    base::SpawnOptions options;
    options.argv = {SYSTEM_DICTATION_BIN};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Keeps a value set in the caller's environment from reaching the tool and changing the
    // results.
    options.unset_env = {"SYSTEM_DICTATION_MODELS"};
    auto out = base::run_process(options, std::chrono::seconds(120));
    EXPECT_TRUE(out.has_value());
    // The lines below dereference the result, so they need this return. The empty string is not
    // valid JSON, so the caller's parse throws as well.
    if (!out) return "";
    EXPECT_TRUE(out->status.exited);
    EXPECT_EQ(out->status.code, 0);
    return out->out;
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Splits at whitespace only, keeping case and punctuation; repeats collapse, so "one two two"
// gives two words.
std::set<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

TEST_F(SystemDictationTest, RecognisesSpokenNumbersAtTheirOwnRate) {
  const std::string speech = path("numbers.wav");
  // The American voice suits the US English model.
  run_ok({"/usr/bin/espeak-ng", "-v", "en-us", "-w", speech, "one two three four five six"});
  // Also a stereo float file at 44.1 kHz, so channel mixing and resampling are exercised.
  const std::string stereo = path("numbers_stereo.wav");
  run_ok({"/usr/bin/sox", speech, "-r", "44100", "-c", "2", "-e", "floating-point", stereo});

  auto results = nlohmann::json::parse(dictate({"--locale", "en-US", speech, stereo}));
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) {
    EXPECT_FALSE(result.contains("error")) << result.dump();
    EXPECT_EQ(result["locale"], "en-US");
    EXPECT_EQ(result["mode"], "apple_sfspeech_ondevice");
    EXPECT_EQ(result["on_device_supported"], true);
    const std::set<std::string> heard = words_of(result["text"].get<std::string>());
    int found = 0;
    // A set's count is 0 or 1, so a word heard twice adds one and the total stays between 0 and 6.
    // Hearing "one two four six" gives 4 and passes; recognition may miss two words.
    for (const char* w : {"one", "two", "three", "four", "five", "six"}) found += heard.count(w);
    EXPECT_GE(found, 4) << result["text"];
  }
  // The tool was given a full path, but reports the bare file name.
  EXPECT_EQ(results[0]["file"], "numbers.wav");
}

TEST_F(SystemDictationTest, SilenceGivesEmptyTextAndAnError) {
  const std::string silence = path("silence.wav");
  // With -n sox reads no input and generates silence without end; "trim 0 2" cuts it to two
  // seconds, 32000 samples at this rate.
  run_ok({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", "2"});
  auto results = nlohmann::json::parse(dictate({"--locale", "en-US", silence}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["text"], "");
  // Stops here when the key is missing, because reading a string from a null value below would
  // throw.
  ASSERT_TRUE(results[0].contains("error"));
  EXPECT_FALSE(results[0]["error"].get<std::string>().empty());
}

TEST_F(SystemDictationTest, UnavailableLocaleKeepsInputOrder) {
  // The test creates neither file, and the expected error names the locale rather than a file.
  auto results = nlohmann::json::parse(dictate({"--locale", "ja-JP", "first.wav", "second.wav"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["file"], "first.wav");
  EXPECT_EQ(results[1]["file"], "second.wav");
  for (const auto& result : results) {
    EXPECT_EQ(result["locale"], "ja-JP");
    EXPECT_EQ(result["error"], "SFSpeechRecognizer(ja-JP) unavailable");
    EXPECT_EQ(result["on_device_supported"], false);
    EXPECT_EQ(result["elapsed_ms"], 0);
  }
}

TEST_F(SystemDictationTest, TrailingLocaleIsAFileAndElapsedHasTwoDecimals) {
  // The last "--locale" has no value after it, so it is expected to count as a second input file.
  const std::string out = dictate({"--locale", "en-US", path("missing.wav"), "--locale"});
  auto results = nlohmann::json::parse(out);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["file"], "--locale");
  for (const auto& result : results) EXPECT_TRUE(result.contains("error"));
  // The raw text, not the parsed double, shows how many decimals were written.
  std::regex elapsed(R"("elapsed_ms"\s*:\s*(-?[0-9]+)(\.([0-9]+))?)");
  int seen = 0;
  // Group 3 holds the digits after the point and has length 0 when there is no fraction: "12" and
  // "12.34" pass, "12.345" gives 3 and fails.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), elapsed);
       it != std::sregex_iterator(); ++it, ++seen) {
    EXPECT_LE((*it)[3].length(), 2) << (*it)[0];
  }
  // Without this count the loop would also pass when the pattern matched nothing; one match per
  // input is expected.
  EXPECT_EQ(seen, 2);
}

TEST_F(SystemDictationTest, NoFilesPrintsAnEmptyArray) {
  EXPECT_EQ(nlohmann::json::parse(dictate({})), nlohmann::json::array());
}

}  // namespace
