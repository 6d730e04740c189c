/*
 * Checks how recognizeFile() boils a stream of recognition updates down to one result, and how
 * formatResults() prints such results. scripted() builds options whose factory makes a
 * ScriptedRecognizer; that starts a ScriptedTask, whose thread passes the scripted updates to the
 * handler. Results therefore arrive from another thread, as the code under test must expect. A
 * task told to hang sends no final update, so only the time limit in the options ends the wait.
 */
#include "tools/system_dictation/recognize_file.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace dictation {
namespace {

using platform::speech::RecognitionTask;
using platform::speech::RecognitionUpdate;
using platform::speech::SpeechRecognizer;

// Plays a script of updates on its own thread, then (optionally) hangs until cancelled.
class ScriptedTask final : public RecognitionTask {
 public:
  // The thread starts inside the constructor, so the handler may be called before recognize_file()
  // has returned the task.
  ScriptedTask(std::vector<RecognitionUpdate> script, bool hang,
               std::function<void(const RecognitionUpdate&)> handler)
      : thread_([this, script = std::move(script), hang, handler = std::move(handler)] {
          for (const RecognitionUpdate& update : script) handler(update);
          while (hang && !cancelled_.load()) std::this_thread::yield();
        }) {}
  ~ScriptedTask() override {
    // Must come before the join: a hanging task leaves its loop only when cancelled, and the join
    // would otherwise block for good.
    cancel();
    thread_.join();
  }
  void cancel() override { cancelled_.store(true); }

 private:
  // Declared before thread_ so that it is initialised before the thread starts and reads it.
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  ScriptedRecognizer(std::vector<RecognitionUpdate> script, bool hang, bool on_device)
      : script_(std::move(script)), hang_(hang), on_device_(on_device) {}
  bool supports_on_device() const override { return on_device_; }
  std::unique_ptr<RecognitionTask> recognize_file(
      const std::string&, bool, std::function<void(const RecognitionUpdate&)> handler) override {
    // The task receives its own copy of the script and does not depend on the recognizer staying
    // alive.
    return std::make_unique<ScriptedTask>(script_, hang_, std::move(handler));
  }

 private:
  std::vector<RecognitionUpdate> script_;
  bool hang_;
  bool on_device_;
};

RecognizeOptions scripted(std::vector<RecognitionUpdate> script, bool hang = false,
                          bool on_device = true) {
  RecognizeOptions options;
  // Captures by value, because the factory is called after scripted() has returned and its
  // parameters are gone.
  options.makeRecognizer = [=](const std::string&) {
    return std::make_unique<ScriptedRecognizer>(script, hang, on_device);
  };
  // Short, since the hanging cases have to wait for it to run out.
  options.limit = std::chrono::milliseconds(300);
  return options;
}

struct OutcomeCase {
  const char* name;
  // Each update lists its text, whether it is final, and an error message that is empty when there
  // is none.
  std::vector<RecognitionUpdate> script;
  bool hang;
  std::string text;
  std::optional<std::string> error;
};

class RecognizeOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(RecognizeOutcomeTest, FollowsTheFailureTable) {
  const OutcomeCase& c = GetParam();
  // A path with folders, while the result is expected to carry only the last part, a.wav.
  BenchResult result = recognizeFile("/tmp/in/a.wav", "en-US", true, scripted(c.script, c.hang));
  EXPECT_EQ(result.text, c.text);
  EXPECT_EQ(result.error, c.error);
  EXPECT_EQ(result.file, "a.wav");
  EXPECT_EQ(result.locale, "en-US");
  EXPECT_EQ(result.mode, kModeOnDevice);
  EXPECT_TRUE(result.on_device_supported);
}

// Text wins over trouble: an error or a timeout is reported only when no text has arrived,
// otherwise the latest text is kept and the error stays unset. Each new text replaces the one
// before, so "one" and "one two" are not joined. The first final update settles the result, and a
// late error changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecognizeOutcomeTest,
    testing::Values(
        OutcomeCase{"final_after_partials",
                    {{"one", false, ""}, {"one two", false, ""}, {"one two three", true, ""}},
                    false,
                    "one two three",
                    std::nullopt},
        OutcomeCase{"error_before_text",
                    {{"", false, "No speech detected"}},
                    false,
                    "",
                    "No speech detected"},
        OutcomeCase{"error_after_text_keeps_text",
                    {{"hello", false, ""}, {"", false, "decoder failed"}},
                    false,
                    "hello",
                    std::nullopt},
        OutcomeCase{"timeout_without_text", {}, true, "", kTimeoutError},
        OutcomeCase{"timeout_keeps_text_so_far",
                    {{"partial words", false, ""}},
                    true,
                    "partial words",
                    std::nullopt},
        OutcomeCase{"updates_after_final_ignored",
                    {{"done", true, ""}, {"", false, "late error"}},
                    false,
                    "done",
                    std::nullopt}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST(RecognizeFile, UnavailableLocaleGivesTheRecognizerError) {
  RecognizeOptions options;
  // A null recognizer stands for a locale that cannot be served. No recognition starts, so the
  // elapsed time stays exactly 0.
  options.makeRecognizer = [](const std::string&) { return nullptr; };
  BenchResult result = recognizeFile("x/b.wav", "ja-JP", true, options);
  EXPECT_EQ(result.error, "SFSpeechRecognizer(ja-JP) unavailable");
  EXPECT_FALSE(result.on_device_supported);
  EXPECT_EQ(result.elapsed_ms, 0);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.file, "b.wav");
}

TEST(RecognizeFile, ModeFollowsTheRequestNotTheSupport) {
  BenchResult result =
      recognizeFile("a.wav", "en-US", false, scripted({{"x", true, ""}}, false, false));
  EXPECT_EQ(result.mode, kModeDefault);
  EXPECT_FALSE(result.on_device_supported);
}

TEST(BenchResultOutput, SortedKeysAndNoErrorKeyWithoutError) {
  BenchResult ok{"a.wav", kModeOnDevice, "en-US", true, 12.5, "hi", std::nullopt};
  BenchResult failed{"b.wav", kModeOnDevice, "en-US", true, 3, "", std::string("boom")};
  const std::string out = formatResults({ok, failed});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The ordered type keeps the keys as they stand in the text. The plain json type sorts them
  // while parsing, so the order check below would pass for any output.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(out);
  ASSERT_EQ(parsed.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [key, value] : parsed[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"elapsed_ms", "file", "locale", "mode",
                                            "on_device_supported", "text"}));
  EXPECT_EQ(parsed[1]["error"], "boom");
  EXPECT_NE(out.find("\n  "), std::string::npos) << "pretty-printed";
  EXPECT_EQ(formatResults({}), "[]\n");
}

TEST(BenchResultOutput, InvalidUtf8FileNameIsReplacedNotDropped) {
  // The byte e9 followed by a full stop is not valid UTF-8. It is expected back as U+FFFD, with
  // the rest of the name intact.
  BenchResult odd{"caf\xe9.wav", kModeOnDevice, "en-US", true, 1, "", std::nullopt};
  const std::string out = formatResults({odd});
  nlohmann::json parsed = nlohmann::json::parse(out);
  EXPECT_EQ(parsed[0]["file"], "caf\xef\xbf\xbd.wav");
}

TEST(RoundToHundredths, HalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(roundToHundredths(1234.5678), 1234.57);
  // 0.125 is exact in binary and so a true half; rounding halves to even would give 0.12.
  EXPECT_DOUBLE_EQ(roundToHundredths(0.125), 0.13);
  EXPECT_DOUBLE_EQ(roundToHundredths(2.0), 2.0);
}

}  // namespace
}  // namespace dictation
