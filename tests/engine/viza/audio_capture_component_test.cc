// Microphone, system-audio reader and private replay against a private sound server.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "engine/viza/audio_block_queue.h"
#include "engine/viza/microphone_recorder.h"
#include "engine/viza/private_audio_replayer.h"
#include "engine/viza/system_audio_tap_recorder.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/output_collector.h"
#include "tests/support/pulse_daemon.h"

namespace viza {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PulseDaemon;

// Level above which a sample counts as speech when the length of a recording is measured.
constexpr float kLoud = 0.01f;
// Upper bound for the peak of a capture that should hold no speech; it lies well below kLoud, so a
// faint leak is caught as well.
constexpr float kSilent = 0.002f;
constexpr double kRate = 16000.0;
const std::string kTool = std::string(LC_BINARY_DIR) + "/bin/loopback_capture";

// Empties the queue into one stretch of samples and checks that each block has 4000, a quarter of
// a second at 16 kHz. Call it after the recorder has stopped, or blocks may still arrive behind
// it.
std::vector<float> drain(AudioBlockQueue& queue, size_t* blocks = nullptr) {
  std::vector<float> all;
  size_t n = 0;
  while (auto block = queue.pop()) {
    EXPECT_EQ(block->size(), 4000u);
    all.insert(all.end(), block->begin(), block->end());
    ++n;
  }
  if (blocks != nullptr) *blocks = n;
  return all;
}

// An empty error means the file was made. The text is carried back because a helper that returns a
// value cannot use a fatal assertion; the caller has to check it before using the path.
struct Speech {
  std::string wav;
  std::string error;
};

Speech makeSpeech(const PulseDaemon& daemon) {
  Speech speech{daemon.folder() + "/speech.wav", ""};
  auto made = test_support::speakToWav("Replay this line, and only once, please.", speech.wav);
  if (!made) speech.error = made.error().message;
  return speech;
}

class MicrophoneTest : public testing::TestWithParam<PulseDaemon::Options> {};

// Feeds speech to a virtual microphone in the given format and checks that the recorder delivers
// 16 kHz mono blocks at the right pace, and none after stop.
TEST_P(MicrophoneTest, PipeSourceYieldsFourBlocksASecond) {
  const PulseDaemon::Options options = GetParam();
  // The private server is started and applied to this process before the recorder exists, so that
  // the recorder connects to it and not to the user's own sound server.
  auto daemon = PulseDaemon::start(options);
  ASSERT_TRUE(daemon) << daemon.error().message;
  (*daemon)->applyToThisProcess();
  Speech speech = makeSpeech(**daemon);
  ASSERT_TRUE(speech.error.empty()) << speech.error;
  // The samples are interleaved at the microphone's own rate and channel count, so the recorder
  // has to do the conversion.
  auto pcm = test_support::soundToPcm16(speech.wav, options.micRate, options.micChannels);
  ASSERT_TRUE(pcm) << pcm.error().message;
  // Only channel 0 carries the speech: channel 0 is the one that must be heard.
  for (size_t i = 1; i < options.micChannels; ++i) {
    // Sample f of channel i sits at f * channels + i. With one channel the outer loop does not
    // run, and with two the odd positions are silenced.
    for (size_t f = 0; f * options.micChannels + i < pcm->size(); ++f) {
      (*pcm)[f * options.micChannels + i] = 0;
    }
  }
  (*daemon)->feedMicrophone(*pcm);

  auto queue = std::make_shared<AudioBlockQueue>(256);
  MicrophoneRecorder recorder(queue);
  auto started = recorder.start();
  ASSERT_TRUE(started) << started.error().describe();
  // The description gives the source's rate, not the 16000 Hz of the delivered blocks.
  EXPECT_EQ(*started, "기본 마이크 (" + std::to_string(options.micRate) + "Hz)");
  // The time is measured because a sleep may last longer than asked, and the expected block count
  // follows from it.
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  recorder.stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const size_t afterStop = queue->count();
  // 300 ms is longer than one 250 ms block, so a recorder that was still running would most likely
  // add one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(queue->count(), afterStop) << "blocks arrived after stop";

  size_t blocks = 0;
  std::vector<float> audio = drain(*queue, &blocks);
  // Four blocks a second, loosely: start-up and delivery chunks blur the edges.
  EXPECT_GE(blocks, static_cast<size_t>(4 * seconds * 0.6));
  // For three seconds the nominal count is 12; the bounds allow from 7 to about 16.
  EXPECT_LE(blocks, static_cast<size_t>(4 * seconds * 1.25) + 1);
  EXPECT_GT(test_support::peak(audio), 0.05f);
}

INSTANTIATE_TEST_SUITE_P(Formats, MicrophoneTest,
                         testing::Values(PulseDaemon::Options{48000, 1},
                                         PulseDaemon::Options{44100, 2}),
                         [](const auto& info) {
                           // Gives names such as 48000Hz1ch; GoogleTest accepts only letters,
                           // digits and underscores here.
                           return std::to_string(info.param.micRate) + "Hz" +
                                  std::to_string(info.param.micChannels) + "ch";
                         });

// With no server to reach, start and replay must report failure instead of crashing or hanging.
// The variable stays set after the test, so a later test that needs a server has to apply its own
// daemon first.
TEST(MicrophoneRecorderErrors, NoServerIsAnErrorNotACrash) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/lc-socket", 1);
  auto queue = std::make_shared<AudioBlockQueue>(256);
  MicrophoneRecorder recorder(queue);
  auto started = recorder.start();
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().message.empty());
  PrivateAudioReplayer replayer;
  EXPECT_FALSE(replayer.replay(std::vector<float>(1600, 0.1f)));
}

TEST(PrivateAudioReplayer, EmptyListIsRefused) {
  PrivateAudioReplayer replayer;
  EXPECT_FALSE(replayer.replay({}));
}

// The replay is heard on the sink (its monitor carries it) and left out of system capture, and
// the system reader keeps delivering silent blocks meanwhile.
TEST(PrivateAudioReplayer, HeardOnTheSinkButNotCaptured) {
  ASSERT_TRUE(fs::exists(kTool)) << kTool << " is not built";
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error().message;
  (*daemon)->applyToThisProcess();
  Speech speech = makeSpeech(**daemon);
  ASSERT_TRUE(speech.error.empty()) << speech.error;
  auto pcm = test_support::soundToPcm16(speech.wav, 16000, 1);
  ASSERT_TRUE(pcm);
  std::vector<float> samples;
  for (int16_t s : *pcm) samples.push_back(s / 32768.0f);
  const double speechSeconds = test_support::loudSpan(samples, kLoud).length() / kRate;

  // A second recorder listens to the sink's monitor, which carries whatever is played there. It
  // proves that the replay was audible; silence in the system capture alone could also mean that
  // nothing was played.
  auto monitorSpawn = (*daemon)->clientCommand(
      {"parec", "-d", std::string(PulseDaemon::kSinkName) + ".monitor", "--raw",
       "--format=float32le", "--rate=16000", "--channels=1", "--latency-msec=20"});
  auto monitor = base::ChildProcess::spawn(monitorSpawn);
  ASSERT_TRUE(monitor) << monitor.error().message;
  test_support::OutputCollector heard(monitor->stdout_fd());

  auto queue = std::make_shared<AudioBlockQueue>(256);
  SystemAudioTapRecorder system(kTool, queue, {});
  system.start();
  // Gives both recorders time to connect, so the start of the replay is not missed.
  std::this_thread::sleep_for(700ms);

  PrivateAudioReplayer replayer;
  ASSERT_TRUE(replayer.replay(samples));
  // Waits out the whole speech and one second more, so the tail passes through the server's
  // buffers before the recorders stop.
  std::this_thread::sleep_for(std::chrono::duration<double>(samples.size() / kRate + 1.0));
  system.stop();
  monitor->terminate();
  // Ending parec closes its pipe, which lets the collector finish; the bytes are read only after
  // the join.
  heard.join();
  monitor->wait();

  std::vector<float> onSink = test_support::floatsFromBytes(heard.bytes());
  // The loud span is compared, not the whole recording, because the monitor also records the
  // silence before and after the speech.
  EXPECT_NEAR(test_support::loudSpan(onSink, kLoud).length() / kRate, speechSeconds, 0.15);
  size_t blocks = 0;
  std::vector<float> captured = drain(*queue, &blocks);
  // Without a minimum block count, a reader that delivered nothing would pass the silence check
  // below.
  EXPECT_GE(blocks, static_cast<size_t>((samples.size() / kRate) * 4 * 0.6));
  EXPECT_LT(test_support::peak(captured), kSilent);
  EXPECT_FALSE(queue->popError());
}

// Played speech comes through the system reader (tool and blocks) as long as it was.
TEST(SystemAudioTapRecorder, PlayedSpeechArrivesAsBlocks) {
  ASSERT_TRUE(fs::exists(kTool)) << kTool << " is not built";
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error().message;
  (*daemon)->applyToThisProcess();
  Speech speech = makeSpeech(**daemon);
  ASSERT_TRUE(speech.error.empty()) << speech.error;
  auto queue = std::make_shared<AudioBlockQueue>(256);
  SystemAudioTapRecorder system(kTool, queue, {});
  system.start();
  std::this_thread::sleep_for(500ms);
  // The speech comes from an ordinary client, not from the replayer, so here it must show up in
  // the capture.
  ASSERT_TRUE((*daemon)->runClient({"paplay", speech.wav}));
  // Leaves time for the last sound to pass through the tool and fill its block before the reader
  // stops.
  std::this_thread::sleep_for(800ms);
  system.stop();
  std::vector<float> captured = drain(*queue);
  auto pcm = test_support::soundToPcm16(speech.wav, 16000, 1);
  ASSERT_TRUE(pcm);
  std::vector<float> reference;
  for (int16_t s : *pcm) reference.push_back(s / 32768.0f);
  // Comparing loud spans leaves out the silence captured around the speech; a gap of more than
  // 0.15 s at either end would mean lost or stretched audio.
  EXPECT_NEAR(test_support::loudSpan(captured, kLoud).length() / kRate,
              test_support::loudSpan(reference, kLoud).length() / kRate, 0.15);
}

}  // namespace
}  // namespace viza
