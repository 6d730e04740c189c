// The sound-server client layer against a private server.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio/capture_stream.h"
#include "platform/audio/playback_stream.h"
#include "platform/audio/pulse_connection.h"
#include "platform/audio/sink_inputs.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/output_collector.h"
#include "tests/support/pulse_daemon.h"

namespace platform::audio {
namespace {

using namespace std::chrono_literals;
using test_support::PulseDaemon;

constexpr uint32_t kRate = 16000;

// The length is cut to whole samples, so 1.0 second gives 16000, and the phase starts at zero on
// each call.
std::vector<float> sine(float amplitude, double hz, double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * i / kRate));
  }
  return out;
}

// Collects captured mono samples.
struct Collected {
  // Guards samples, so that a callback on another thread can append while the test copies.
  std::mutex lock;
  std::vector<float> samples;
  FramesCallback callback() {
    // The callback keeps a pointer to this object, which must therefore outlive the stream it is
    // given to.
    return [this](const float* data, size_t frames, uint8_t channels) {
      std::lock_guard<std::mutex> guard(lock);
      // Keeps the first channel of interleaved frames: with 2 channels, frame 3 is read from
      // data[6].
      for (size_t f = 0; f < frames; ++f) samples.push_back(data[f * channels]);
    };
  }
  // Returns a copy and leaves the samples in place, so a later call starts again from the first
  // one captured.
  std::vector<float> take() {
    std::lock_guard<std::mutex> guard(lock);
    return samples;
  }
};

// Polls every 20 ms until the condition holds or the limit passes. The condition may run many
// times, so it must bear repeating.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try, for a condition that came true during the final sleep.
  return done();
}

class PulseClientTest : public testing::Test {
 protected:
  void SetUp() override {
    auto daemon = PulseDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;
    daemon_ = std::move(*daemon);
    // Must come before connect(), which is given a client name but no server to use.
    daemon_->applyToThisProcess();
    auto connection = PulseConnection::connect("platform_audio_test");
    ASSERT_TRUE(connection) << connection.error().message;
    connection_ = std::move(*connection);
  }
  void TearDown() override {
    // The connection goes first, while its server is still running. Both pointers may be null
    // here, as TearDown also runs after a failed SetUp.
    connection_.reset();
    daemon_.reset();
  }
  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<PulseConnection> connection_;
};

TEST_F(PulseClientTest, ServerFacts) {
  auto defaults = connection_->defaults();
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(defaults->default_sink, PulseDaemon::kSinkName);
  EXPECT_EQ(defaults->default_source, PulseDaemon::kMicName);
  auto mic = connection_->sourceFormat(PulseDaemon::kMicName);
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->rate, 48000u);
  EXPECT_EQ(mic->channels, 1u);
  EXPECT_FALSE(connection_->sourceFormat("no_such_source"));
  auto sink = connection_->sinkIndex(PulseDaemon::kSinkName);
  ASSERT_TRUE(sink);
  EXPECT_EQ(connection_->sinkMonitorSource(*sink),
            std::string(PulseDaemon::kSinkName) + ".monitor");
  EXPECT_FALSE(connection_->sinkIndex("no_such_sink"));
  EXPECT_TRUE(connection_->connected());
}

TEST_F(PulseClientTest, NoServerFailsWithAReason) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/lc-socket", 1);
  auto connection = PulseConnection::connect("platform_audio_test");
  ASSERT_FALSE(connection);
  EXPECT_NE(connection.error().message.find("cannot connect"), std::string::npos);
  // The environment belongs to the whole process and would keep the dead address after this test,
  // so the daemon's settings are applied again.
  daemon_->applyToThisProcess();
}

// parec, an independent reader, listens on the sink's monitor.
TEST_F(PulseClientTest, PlaybackIsHeardOnTheSinkAndReplacedByTheNextPlay) {
  // Reading mono at 16000 Hz, the same as kRate, lets the heard samples be counted and timed
  // without conversion.
  auto parec = base::ChildProcess::spawn(daemon_->clientCommand(
      {"parec", "-d", std::string(PulseDaemon::kSinkName) + ".monitor", "--raw",
       "--format=float32le", "--rate=16000", "--channels=1", "--latency-msec=20"}));
  ASSERT_TRUE(parec) << parec.error().message;
  test_support::OutputCollector heard(parec->stdout_fd());

  PlaybackOptions options;
  options.format = {kRate, 1};
  auto player = PlaybackStream::open(*connection_, options);
  ASSERT_TRUE(player) << player.error().message;
  // parec is connected once the idle stream's silence reaches it.
  ASSERT_TRUE(eventually([&] { return heard.size() > 0; }));
  // A long quiet tone, cut off at once by a short loud one: only the loud one plays out.
  ASSERT_TRUE((*player)->play(sine(0.05f, 300, 5.0)));
  // Lets the quiet tone be heard for a while; the gap measured below must match this sleep.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE((*player)->play(sine(0.5f, 440, 1.0)));
  EXPECT_FALSE((*player)->busy());  // a clip this short is handed over at once
  // The monitor delivers what the sink renders, some way behind: wait for the loud clip and
  // half a second after it.
  std::vector<float> samples;
  EXPECT_TRUE(eventually([&] {
    samples = test_support::floatsFromBytes(heard.bytes());
    auto span = test_support::loudSpan(samples, 0.2f);
    return span.length() > 0 && samples.size() - span.end > kRate / 2;
  }));
  // parec records until it is stopped, so it is ended before the collector is joined. The samples
  // judged below are the copy from the last poll, not what arrives during the shutdown.
  parec->terminate();
  heard.join();
  parec->wait();

  // The quiet tone peaks at 0.05, above the 0.02 threshold and below 0.2, so this span begins with
  // the quiet tone and the next one with the loud clip.
  auto quiet = test_support::loudSpan(samples, 0.02f);
  auto span = test_support::loudSpan(samples, 0.2f);
  EXPECT_NEAR(span.length() / double(kRate), 1.0, 0.05);
  EXPECT_NEAR(test_support::peak(samples), 0.5f, 0.05f);
  // A clip queued behind the quiet tone instead of replacing it would begin about 5 seconds later,
  // not 0.3.
  EXPECT_NEAR((span.begin - quiet.begin) / double(kRate), 0.3, 0.1);  // the quiet tone's time
  const size_t fade = kRate / 20;  // the clip's last cycle and the resampler's ringing
  std::vector<float> after(samples.begin() + static_cast<std::ptrdiff_t>(span.end + fade),
                           samples.end());
  // The limit lies well under the quiet tone's 0.05, so a tone that resumed after the clip would
  // fail here.
  EXPECT_LT(test_support::peak(after), 0.01f) << "the replaced tone went on playing";
}

TEST_F(PulseClientTest, WatcherSeesInputsComeAndGoWithTheirProcess) {
  // The watcher's callbacks hold references to these three, which are declared before it so that
  // they are destroyed after it.
  std::mutex lock;
  std::vector<SinkInputInfo> changed;
  std::vector<uint32_t> removed;
  auto watcher = SinkInputWatcher::start(
      *connection_,
      [&](const SinkInputInfo& info) {
        std::lock_guard<std::mutex> guard(lock);
        changed.push_back(info);
      },
      [&](uint32_t index) {
        std::lock_guard<std::mutex> guard(lock);
        removed.push_back(index);
      });
  ASSERT_TRUE(watcher) << watcher.error().message;

  PlaybackOptions options;
  options.format = {kRate, 1};
  options.properties[kPrivateReplayProperty] = "1";
  auto replay = PlaybackStream::open(*connection_, options);
  ASSERT_TRUE(replay);
  const std::string wav = daemon_->folder() + "/beep.wav";
  base::SpawnOptions sox;
  // Five seconds of tone keep paplay alive while its input is looked up and listed below.
  sox.argv = {"sox", "-n", wav, "synth", "5", "sine", "500"};
  ASSERT_TRUE(base::run_process(sox, 30s));
  auto player = base::ChildProcess::spawn(daemon_->clientCommand({"paplay", wav}));
  ASSERT_TRUE(player);
  const int32_t pid = player->pid();

  std::optional<SinkInputInfo> fromPlayer, fromReplay;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    // The copies taken here can be read after the lock is released. When an input was reported
    // more than once, the latest report wins.
    for (const auto& info : changed) {
      if (info.pid == pid) fromPlayer = info;
      if (info.index == (*replay)->serverIndex()) fromReplay = info;
    }
    return fromPlayer && fromReplay;
  }));
  EXPECT_EQ(fromPlayer->application_name, "paplay");
  EXPECT_FALSE(fromPlayer->private_replay);
  EXPECT_TRUE(fromReplay->private_replay);
  EXPECT_EQ(fromReplay->pid, ::getpid());

  auto listed = list_sink_inputs(*connection_);
  ASSERT_TRUE(listed);
  // The two are paplay's input and the replay stream, which counts although nothing was played on
  // it.
  EXPECT_EQ(listed->size(), 2u);

  // Killed in mid-clip, the player cannot close its stream itself, so the removal has to come from
  // the server noticing the lost client.
  player->kill();
  player->wait();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    return std::find(removed.begin(), removed.end(), fromPlayer->index) != removed.end();
  }));
}

TEST_F(PulseClientTest, InputMonitorHearsOnlyItsInput) {
  PlaybackOptions options;
  options.format = {kRate, 1};
  auto first = PlaybackStream::open(*connection_, options);
  auto second = PlaybackStream::open(*connection_, options);
  ASSERT_TRUE(first && second);
  auto sink = connection_->sinkIndex(PulseDaemon::kSinkName);
  ASSERT_TRUE(sink);
  CaptureOptions capture;
  capture.source = *connection_->sinkMonitorSource(*sink);
  capture.format = {kRate, 1};
  // 320 frames are 20 ms at kRate.
  capture.fragment_frames = 320;
  ASSERT_TRUE((*first)->play(std::vector<float>(3 * kRate, 0.25f)));
  ASSERT_TRUE((*second)->play(std::vector<float>(3 * kRate, 0.5f)));
  // Read after play(), because an index taken earlier would not name the stream that carries this
  // clip.
  capture.only_sink_input = (*first)->serverIndex();  // each play has its own stream
  Collected heard;
  auto monitor = CaptureStream::open(*connection_, capture, heard.callback());
  ASSERT_TRUE(monitor) << monitor.error().message;
  ASSERT_TRUE(eventually([&] { return heard.take().size() > kRate; }));
  std::vector<float> samples = heard.take();
  // Both mixed would reach 0.75; resampling may overshoot the edges of the step a little.
  EXPECT_GT(test_support::peak(samples), 0.2f);
  // The bounds enclose the first stream's 0.25. Silence would fail the lower one, and the second
  // stream's 0.5, alone or mixed in, the upper one.
  EXPECT_LT(test_support::peak(samples), 0.35f);
}

}  // namespace
}  // namespace platform::audio
