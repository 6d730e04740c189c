/*
 * Makes and measures test audio by running command-line tools and doing simple arithmetic on
 * sample buffers. runTool turns both a tool that cannot run and one that exits with failure into
 * an error, and its callers hand that error on unchanged.
 */
#include "tests/support/audio_fixtures.h"

#include <cmath>
#include <cstring>

#include "base/child_process.h"

namespace test_support {
namespace {
constexpr const char* kDomain = "AudioFixtures";
constexpr int kFailed = -1;
constexpr auto kToolLimit = std::chrono::seconds(60);

// argv must hold at least the program name. The name is copied first because argv is moved away
// before the messages need it.
base::Result<std::string> runTool(std::vector<std::string> argv) {
  base::SpawnOptions spawn;
  std::string name = argv[0];
  spawn.argv = std::move(argv);
  spawn.pipe_stderr = true;
  auto out = base::run_process(spawn, std::chrono::milliseconds(kToolLimit));
  if (!out) {
    return base::fail(kDomain, kFailed,
                      "cannot run " + name + " (is it installed?): " + out.error().message);
  }
  if (!out->status.success()) return base::fail(kDomain, kFailed, name + " failed: " + out->err);
  return out->out;
}
}  // namespace

base::Result<void> speakToWav(const std::string& text, const std::string& wavPath) {
  auto done = runTool({"espeak-ng", "-w", wavPath, text});
  if (!done) return std::unexpected(done.error());
  return base::ok();
}

base::Result<std::vector<int16_t>> soundToPcm16(const std::string& path, uint32_t rate,
                                                uint32_t channels) {
  // The final "-" sends the samples to standard output, so they arrive as the returned string.
  auto raw = runTool({"sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-r",
                      std::to_string(rate), "-c", std::to_string(channels), "-"});
  if (!raw) return std::unexpected(raw.error());
  // Division drops an odd last byte: 5 bytes give 2 samples, and 4 bytes are copied.
  std::vector<int16_t> samples(raw->size() / sizeof(int16_t));
  std::memcpy(samples.data(), raw->data(), samples.size() * sizeof(int16_t));
  return samples;
}

base::Result<double> soundDuration(const std::string& path) {
  auto text = runTool({"soxi", "-D", path});
  if (!text) return std::unexpected(text.error());
  // stod stops at the newline after the number.
  return std::stod(*text);
}

std::vector<float> floatsFromBytes(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Quiet gaps inside the span count: {0, 0.5, 0, -0.6, 0} with threshold 0.1 gives begin 1, end 4.
// A sample equal to the threshold is not loud.
LoudSpan loudSpan(const std::vector<float>& samples, float threshold) {
  LoudSpan span;
  bool any = false;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > threshold) {
      if (!any) span.begin = i;
      span.end = i + 1;
      any = true;
    }
  }
  return span;
}

// Gives 0 for an empty buffer.
float peak(const std::vector<float>& samples) {
  float p = 0.0f;
  for (float x : samples) p = std::max(p, std::fabs(x));
  return p;
}

}  // namespace test_support
