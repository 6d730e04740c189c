// loopback_capture against a private sound server: real playback by paplay, real capture.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/output_collector.h"
#include "tests/support/pulse_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PulseDaemon;

// Samples per second of the captured audio. Sample counts are divided by it to get seconds, and
// seconds multiplied by it to get counts: 0.2 s is 3200 samples.
constexpr double kRate = 16000.0;
constexpr float kLoud = 0.01f;       // above the quietest speech edges, far above silence
constexpr float kSilent = 0.002f;    // what an excluded player may leak at most
constexpr double kSpanSlack = 0.15;  // seconds of leeway on a measured duration

const std::string kTool = std::string(LC_BINARY_DIR) + "/bin/loopback_capture";

// The server and both sound files are made once and shared by the tests of the suite through
// static pointers. A failure while making them is kept in startError_, because the suite set-up
// runs outside any single test, and SetUp() then fails each test with that reason.
class LoopbackCaptureTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto daemon = PulseDaemon::start();
    if (!daemon) {
      startError_ = new std::string(daemon.error().message);
      return;
    }
    // From here the raw pointer owns the daemon. TearDownTestSuite() must delete it, since the
    // destructor is what stops the server and removes the folder with both sound files.
    daemon_ = daemon->release();
    speech_ = new std::string(daemon_->folder() + "/speech.wav");
    tone_ = new std::string(daemon_->folder() + "/tone.wav");
    auto spoken = test_support::speakToWav(
        "This is a test of the system audio capture, one two three four five.", *speech_);
    if (!spoken) {
      startError_ = new std::string(spoken.error().message);
      return;
    }
    base::SpawnOptions sox;
    // A 660 Hz sine at half volume for 12 seconds. Its level is far above kSilent, so even a faint
    // leak into a capture shows up in the peak checks.
    sox.argv = {"sox",   "-n", "-r",   "44100", "-c",  "2",  *tone_,
                "synth", "12", "sine", "660",   "vol", "0.5"};
    auto made = base::run_process(sox, 60s);
    if (!made || !made->status.success()) startError_ = new std::string("sox cannot make a tone");
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the body never uses a daemon_ that
    // is still null.
    if (startError_ != nullptr) GTEST_FAIL() << *startError_;
    ASSERT_TRUE(fs::exists(kTool)) << kTool << " is not built";
  }

  // The speech's own loud span at 16 kHz: what a faithful capture must reproduce.
  static double speechSeconds() {
    auto pcm = test_support::soundToPcm16(*speech_, 16000, 1);
    EXPECT_TRUE(pcm);
    std::vector<float> samples;
    // Division by 32768 brings 16-bit samples into [-1, 1), the scale on which kLoud is given:
    // -32768 becomes -1 and 16384 becomes 0.5.
    for (int16_t s : *pcm) samples.push_back(s / 32768.0f);
    return test_support::loudSpan(samples, kLoud).length() / kRate;
  }

  // A started tool and the reader of its output. The collector is declared after the child, so it
  // is destroyed first, ahead of the process whose descriptor it was given.
  struct Running {
    std::optional<base::ChildProcess> child;
    std::unique_ptr<test_support::OutputCollector> out;
    std::chrono::steady_clock::time_point started;
  };
  // Goes through clientCommand() so that the tool finds the private server and not the one of the
  // desktop. The start time is taken after the spawn and is the base for the elapsed time in
  // stopTool().
  static Running startTool(std::vector<std::string> args) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto spawn = daemon_->clientCommand(argv);
    auto child = base::ChildProcess::spawn(spawn);
    EXPECT_TRUE(child) << child.error().message;
    Running running;
    running.child.emplace(std::move(*child));
    running.out = std::make_unique<test_support::OutputCollector>(running.child->stdout_fd());
    running.started = std::chrono::steady_clock::now();
    return running;
  }
  // Sends SIGTERM, collects the rest; the tool must end with status 0.
  static std::vector<float> stopTool(Running& running, double* seconds = nullptr) {
    running.child->terminate();
    // The output is read to its end before the clock is read and the status is collected, so the
    // elapsed time includes whatever the tool still wrote after the signal.
    running.out->join();
    if (seconds != nullptr) {
      *seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - running.started).count();
    }
    base::ExitStatus status = running.child->wait();
    // Being killed by the signal also counts as a failure: the tool has to handle SIGTERM and exit
    // by itself.
    EXPECT_TRUE(status.exited && status.code == 0)
        << "exit " << status.code << " signal " << status.signal;
    return test_support::floatsFromBytes(running.out->bytes());
  }
  // Starts a player in the background and returns at once. The caller owns the process and stops
  // it or waits for it, unlike runClient(), which blocks until the program ends.
  static base::ChildProcess startPlayer(const std::vector<std::string>& argv) {
    auto child = base::ChildProcess::spawn(daemon_->clientCommand(argv));
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  }

  static inline PulseDaemon* daemon_ = nullptr;
  static inline std::string* startError_ = nullptr;
  static inline std::string* speech_ = nullptr;
  static inline std::string* tone_ = nullptr;
};

TEST_F(LoopbackCaptureTest, AllAudioKeepsTheDurationOfPlayedSpeech) {
  // A tone on another output is not what the default output plays: it must stay out.
  base::ChildProcess elsewhere = startPlayer({"paplay", "-d", PulseDaemon::kOtherSinkName, *tone_});
  Running tool = startTool({});
  // Gives the capture a stretch of silence before the speech. The checks below need more than 0.2
  // s of samples ahead of the loud span.
  std::this_thread::sleep_for(500ms);
  // Blocks until paplay has finished, so the sleep after it adds trailing silence and is not spent
  // while the speech is playing.
  ASSERT_TRUE(daemon_->runClient({"paplay", *speech_}));
  std::this_thread::sleep_for(700ms);
  double elapsed = 0;
  std::vector<float> samples = stopTool(tool, &elapsed);
  elsewhere.kill();

  const double expected = speechSeconds();
  auto span = test_support::loudSpan(samples, kLoud);
  EXPECT_NEAR(span.length() / kRate, expected, kSpanSlack);
  EXPECT_GT(test_support::peak(samples), 0.1f);
  const size_t lead = static_cast<size_t>(0.2 * kRate);  // the speech's soft onset
  // Also guards the unsigned subtraction below: with the loud span starting at sample 3000, 3000 -
  // 3200 would wrap round to a huge offset.
  ASSERT_GT(span.begin, lead);
  std::vector<float> before(samples.begin(), samples.begin() + (span.begin - lead));
  EXPECT_LT(test_support::peak(before), kSilent);
  // Silence before and after flows too: the output covers the whole run.
  EXPECT_GT(samples.size() / kRate, 0.7 * elapsed);
  // With the bound above, a run of 5 s must yield between 3.5 s and 6 s of samples. The low side
  // leaves room for the tool's start-up; the high side catches audio delivered twice.
  EXPECT_LT(samples.size() / kRate, 1.2 * elapsed);
}

TEST_F(LoopbackCaptureTest, PidsCaptureTheChildOfATargetAndNotAnotherPlayer) {
  // The tone plays on the same default output as the target, so only a choice by process can keep
  // it out of the capture.
  base::ChildProcess other = startPlayer({"paplay", *tone_});
  // The target plays only through a child process, after a quiet second.
  base::ChildProcess parent =
      startPlayer({"sh", "-c", "sleep 1.5; paplay \"$0\"; sleep 1", *speech_});
  // The pid is the shell's, while the sound comes from the paplay below it. The shell binds the
  // speech path to $0, and the sleep after paplay keeps the shell alive as its parent and leaves
  // quiet time at the end.
  Running tool = startTool({"--pids", std::to_string(parent.pid())});

  // Shorter than the 1.5 s the shell sleeps before it plays, so the bytes counted next belong to
  // the quiet stretch.
  std::this_thread::sleep_for(1200ms);
  size_t quietBytes = tool.out->size();
  // Returns once the speech and the last one-second sleep are over, which gives the capture its
  // silent tail before the tool is stopped.
  base::ExitStatus done = parent.wait();
  EXPECT_TRUE(done.success());
  double elapsed = 0;
  std::vector<float> samples = stopTool(tool, &elapsed);
  other.kill();

  // While the target was quiet (the tone playing all along) only silence came, and it came.
  ASSERT_GT(quietBytes / sizeof(float), static_cast<size_t>(0.5 * kRate));
  // The byte count taken earlier marks a prefix of the final output; dividing by sizeof(float)
  // turns it into a sample count.
  std::vector<float> quiet(samples.begin(), samples.begin() + quietBytes / sizeof(float));
  EXPECT_LT(test_support::peak(quiet), kSilent);
  // The speech came through whole, and nothing of the tone around it.
  auto span = test_support::loudSpan(samples, kLoud);
  EXPECT_NEAR(span.length() / kRate, speechSeconds(), kSpanSlack);
  const size_t tail = span.end + static_cast<size_t>(0.2 * kRate);  // past the speech's fade
  // Without this the range below could start beyond the end of the samples.
  ASSERT_LT(tail, samples.size());
  std::vector<float> after(samples.begin() + static_cast<std::ptrdiff_t>(tail), samples.end());
  EXPECT_LT(test_support::peak(after), kSilent);
  EXPECT_GT(samples.size() / kRate, 0.7 * elapsed);
}

TEST_F(LoopbackCaptureTest, ListAppsShowsAPlayingPaplay) {
  base::ChildProcess player = startPlayer({"paplay", *tone_});
  std::optional<nlohmann::json> found;
  std::string last;
  // The player needs a moment to open its stream, so the list is asked for again up to 50 times
  // with pauses of 100 ms, about 5 s of waiting besides the tool's own run time.
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    auto out = daemon_->runClient({kTool, "--list-apps"});
    ASSERT_TRUE(out) << out.error().message;
    last = *out;
    auto list = nlohmann::json::parse(*out);
    ASSERT_TRUE(list.is_array()) << *out;
    for (const auto& entry : list) {
      // at() throws when a key is missing, so by the time operator[] reads the const entry below
      // the key is known to exist, which that operator requires.
      ASSERT_TRUE(entry.at("pid").is_number_integer());
      ASSERT_TRUE(entry.at("name").is_string());
      ASSERT_TRUE(entry.at("bundle_id").is_string());
      if (entry["pid"] == player.pid()) found = entry;
    }
    if (!found) std::this_thread::sleep_for(100ms);
  }
  // Stopped before the assertion, which would leave the test early on failure.
  player.kill();
  ASSERT_TRUE(found) << "paplay " << player.pid() << " not listed in " << last;
  EXPECT_EQ((*found)["name"], "paplay");
}

// pipefail matters here: without it the pipeline reports only the status of head, and a tool
// killed by SIGPIPE or ending with an error would go unnoticed.
TEST_F(LoopbackCaptureTest, ClosedOutputEndsTheToolCleanly) {
  // head takes one second of audio and leaves; the tool must then exit by itself with 0.
  auto spawn = daemon_->clientCommand(
      {"bash", "-c", "set -o pipefail; \"$0\" | head -c 64000 > /dev/null", kTool});
  auto result = base::run_process(spawn, 20s);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->status.success()) << result->err;
  EXPECT_TRUE(result->err.empty()) << result->err;
}

TEST_F(LoopbackCaptureTest, FatalProblemsAreOneLineOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  // Two command lines that cannot be parsed, then a capture and a listing that find no server. All
  // four must fail in the same form.
  const Case cases[] = {{{"--pids", "abc"}, {}},
                        {{"--bogus"}, {}},
                        {{}, {{"PULSE_SERVER", "unix:/nonexistent/socket"}}},
                        {{"--list-apps"}, {{"PULSE_SERVER", "unix:/nonexistent/socket"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto spawn = daemon_->clientCommand(argv);
    // Applied after clientCommand(), so a PULSE_SERVER given by the case replaces the address of
    // the private server.
    for (const auto& [k, v] : c.env) spawn.env[k] = v;
    spawn.pipe_stderr = true;
    auto result = base::run_process(spawn, 20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status.code, 1);
    EXPECT_TRUE(result->out.empty());
    ASSERT_FALSE(result->err.empty());
    // The first line break must be the last character, which rules out both a second line and a
    // missing line end. For "x\n" both sides are 1.
    EXPECT_EQ(result->err.find('\n'), result->err.size() - 1) << result->err;
    EXPECT_TRUE(result->err.starts_with("loopback_capture: ")) << result->err;
  }
}

}  // namespace
