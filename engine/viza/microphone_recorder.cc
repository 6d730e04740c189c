/*
 * Moves microphone samples from the sound server's callback to a queue of fixed-size blocks.
 * Starting finds the default source and its format, builds a cutter for that rate, and opens a
 * stream whose callback feeds the cutter. The cutter keeps the resampler state and the samples
 * short of a full block between deliveries, so it must outlive the stream.
 */
#include "engine/viza/microphone_recorder.h"

#include "platform/audio/capture_stream.h"
#include "platform/audio/pulse_connection.h"

namespace viza {
namespace {
constexpr const char* kNoInputMessage = "유효한 마이크 입력 장치가 없습니다";
constexpr const char* kClientName = "voice_engine";
}  // namespace

MicrophoneBlockCutter::MicrophoneBlockCutter(double inputRate,
                                             std::shared_ptr<AudioBlockQueue> outQueue)
    : resampler_(inputRate), outQueue_(std::move(outQueue)) {}

void MicrophoneBlockCutter::feed(const float* interleaved, size_t frames, size_t channels) {
  if (frames == 0 || channels == 0 || interleaved == nullptr) return;
  channel0_.resize(frames);
  for (size_t i = 0; i < frames; ++i) channel0_[i] = interleaved[i * channels];
  std::vector<float> resampled = resampler_.process(channel0_);
  accum_.insert(accum_.end(), resampled.begin(), resampled.end());
  size_t cut = 0;
  // With 3000 samples waiting and 5500 arriving, two blocks are pushed and 500 samples stay. The
  // erase after the loop shifts the remainder once rather than once for each block.
  while (accum_.size() - cut >= blockSamples) {
    outQueue_->push(AudioBlock(accum_.begin() + static_cast<std::ptrdiff_t>(cut),
                               accum_.begin() + static_cast<std::ptrdiff_t>(cut + blockSamples)));
    cut += blockSamples;
  }
  accum_.erase(accum_.begin(), accum_.begin() + static_cast<std::ptrdiff_t>(cut));
}

MicrophoneRecorder::MicrophoneRecorder(std::shared_ptr<AudioBlockQueue> outQueue)
    : outQueue_(std::move(outQueue)) {}

MicrophoneRecorder::~MicrophoneRecorder() {
  stop();
}

base::Result<std::string> MicrophoneRecorder::start() {
  stop();
  auto engine = platform::audio::PulseConnection::connect(kClientName);
  if (!engine) return std::unexpected(engine.error());
  auto defaults = (*engine)->defaults();
  if (!defaults) return std::unexpected(defaults.error());
  if (defaults->default_source.empty()) return base::fail(kErrorDomain, kNoInput, kNoInputMessage);
  auto format = (*engine)->sourceFormat(defaults->default_source);
  // A zero rate would give the resampler a step of 0, and without channels there is no channel 0
  // to read.
  if (!format || format->rate == 0 || format->channels == 0) {
    return base::fail(kErrorDomain, kNoInput, kNoInputMessage);
  }
  auto cutter = std::make_unique<MicrophoneBlockCutter>(format->rate, outQueue_);
  platform::audio::CaptureOptions options;
  options.source = defaults->default_source;
  options.format = *format;
  options.fragment_frames = kTapFrames;
  options.stream_name = "microphone";
  // The callback holds the plain address because the unique_ptr is moved into cutter_ below; the
  // move leaves the object where it is, so the address stays valid.
  MicrophoneBlockCutter* sink = cutter.get();
  auto tap = platform::audio::CaptureStream::open(
      **engine, options, [sink](const float* samples, size_t frames, uint8_t channels) {
        sink->feed(samples, frames, channels);
      });
  if (!tap) return std::unexpected(tap.error());
  // The members are set only once everything has succeeded, so a failed start leaves the recorder
  // stopped.
  engine_ = std::move(*engine);
  cutter_ = std::move(cutter);
  tap_ = std::move(*tap);
  return "기본 마이크 (" + std::to_string(format->rate) + "Hz)";
}

// The stream goes first because its callback uses the cutter and it was opened on the connection.
// Samples still short of a full block are dropped with the cutter.
void MicrophoneRecorder::stop() {
  tap_.reset();  // after this no tap callback runs
  engine_.reset();
  cutter_.reset();
}

}  // namespace viza
