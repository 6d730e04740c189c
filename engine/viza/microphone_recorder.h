// Microphone capture: the default source at its native rate, channel 0, resampled to 16 kHz and
// cut into blocks of 4000 samples for an AudioBlockQueue.
// Thread rule: start/stop/destructor from one thread (the session's); the tap runs on the sound
// server connection's thread and touches only the cutter.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/viza/audio_block_queue.h"
#include "engine/viza/linear_resampler.h"

namespace platform::audio {
class PulseConnection;
class CaptureStream;
}  // namespace platform::audio

namespace viza {

// Channel 0 of interleaved frames, resampled, cut into fixed blocks pushed to a queue.
// Thread rule: one thread at a time.
class MicrophoneBlockCutter {
 public:
  static constexpr size_t blockSamples = 4000;  // 250 ms at 16 kHz

  MicrophoneBlockCutter(double inputRate, std::shared_ptr<AudioBlockQueue> outQueue);
  // Takes channel 0 of `frames` frames of `channels` interleaved samples; empty input is skipped.
  void feed(const float* interleaved, size_t frames, size_t channels);
  size_t pendingSamples() const { return accum_.size(); }

 private:
  LinearResampler16k resampler_;
  std::shared_ptr<AudioBlockQueue> outQueue_;
  std::vector<float> channel0_;
  std::vector<float> accum_;
};

class MicrophoneRecorder {
 public:
  static constexpr const char* kErrorDomain = "MicRecorder";
  static constexpr int kNoInput = -1;
  static constexpr size_t kTapFrames = 4096;  // frames per delivery from the server

  explicit MicrophoneRecorder(std::shared_ptr<AudioBlockQueue> outQueue);
  ~MicrophoneRecorder();
  MicrophoneRecorder(const MicrophoneRecorder&) = delete;
  MicrophoneRecorder& operator=(const MicrophoneRecorder&) = delete;

  // Starts capturing; returns "기본 마이크 (<rate>Hz)". Fails with domain "MicRecorder", code -1
  // when there is no usable input, or with the sound server's error when it cannot start.
  // A second start restarts the capture.
  base::Result<std::string> start();
  // Stops capturing; no block is pushed after it returns. Idempotent.
  void stop();

 private:
  std::shared_ptr<AudioBlockQueue> outQueue_;
  std::unique_ptr<MicrophoneBlockCutter> cutter_;
  std::unique_ptr<platform::audio::PulseConnection> engine_;
  std::unique_ptr<platform::audio::CaptureStream> tap_;
};

}  // namespace viza
