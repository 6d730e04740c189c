// Media decoding with the real ffmpeg; fixtures made by sox and ffmpeg, read back by Python's
// own WAV reader.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "engine/services/media_audio_loader.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine::services {
namespace {

// Runs a fixture command and puts its combined output into the failure message. A fatal assertion
// here leaves only this helper, so the calling test goes on to its own checks.
void run(std::vector<std::string> argv) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.merge_stderr_into_stdout = true;
  auto done = base::run_process(options, std::chrono::seconds(60));
  ASSERT_TRUE(done) << done.error().describe();
  ASSERT_TRUE(done->status.success()) << options.argv[0] << ": " << done->out;
}

TEST(MediaLoaderComponent, DecodesA16kWavExactly) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "ffmpeg is missing (install-deps)";
  test_support::ScratchFolder folder("media-real");
  const std::string wav = folder.file("tone.wav");
  // The source already has the loader's target format, 16 kHz mono 16-bit, so decoding has no
  // reason to alter a sample and exact comparison is fair.
  run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav, "synth", "0.5", "sine", "440", "vol",
       "0.5"});
  auto samples = MediaFileTranscriber::loadMediaAudio16k(wav);
  ASSERT_TRUE(samples) << samples.error().describe();
  // Python reads the same file without going through the code under test and prints the signed
  // little-endian samples as a JSON list.
  auto reference = test_support::runPython(
      "import sys, wave, json\n"
      "w = wave.open(sys.argv[1])\n"
      "frames = w.readframes(w.getnframes())\n"
      "vals = [int.from_bytes(frames[i:i+2], 'little', signed=True) for i in range(0, len(frames), "
      "2)]\n"
      "print(json.dumps(vals))\n",
      {wav});
  ASSERT_TRUE(reference) << reference.error().describe();
  auto values = nlohmann::json::parse(*reference).get<std::vector<int>>();
  ASSERT_EQ(samples->size(), values.size());
  // Half a second at 16000 samples a second; this also rules out two empty lists passing as equal.
  ASSERT_EQ(values.size(), 8000u);
  for (size_t i = 0; i < values.size(); ++i) {
    // Dividing a 16-bit integer by a power of two is exact in float, so equality needs no
    // tolerance.
    ASSERT_EQ((*samples)[i], float(values[i]) / 32768.0f) << "sample " << i;
  }
}

// Covers what the exact test leaves out: a container with a picture stream, two channels, a 44100
// Hz source and a space in the file name, which must reach the decoder as one argument.
TEST(MediaLoaderComponent, TakesTheAudioOfAVideoAtAnyRate) {
  test_support::ScratchFolder folder("media-video");
  const std::string video = folder.file("clip with space.mkv");
  run({"ffmpeg", "-nostdin", "-v",   "error",
       "-f",     "lavfi",    "-i",   "testsrc=size=64x48:rate=10",
       "-f",     "lavfi",    "-i",   "sine=frequency=300:sample_rate=44100",
       "-t",     "1",        "-ac",  "2",
       "-c:v",   "mpeg4",    "-c:a", "pcm_s16le",
       video});
  auto samples = MediaFileTranscriber::loadMediaAudio16k(video);
  ASSERT_TRUE(samples) << samples.error().describe();
  // One second should give 16000 samples; the slack of 400 is 25 ms, for resampling and container
  // rounding at the ends.
  EXPECT_NEAR(double(samples->size()), 16000.0, 400.0);
  double energy = 0;
  for (float s : *samples) energy += double(s) * s;
  // A count alone would accept silence. A mean square of 1e-3 is a level of about 0.03 of full
  // scale.
  EXPECT_GT(energy / double(samples->size()), 1e-3) << "the sine is there";
}

// The file exists, so the failure has to come from decoding, and its message carries the file name
// without the folder.
TEST(MediaLoaderComponent, NonMediaFails) {
  test_support::ScratchFolder folder("media-bad");
  const std::string text = folder.file("notes.txt");
  std::ofstream(text) << "hello";
  auto samples = MediaFileTranscriber::loadMediaAudio16k(text);
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().code, kMediaDecodeFailed);
  EXPECT_EQ(samples.error().message, "오디오 디코딩 실패: notes.txt");
}

}  // namespace
}  // namespace engine::services
