/*
 * Decodes a sound file with libsndfile, folds each frame to one sample, and converts the rate with
 * libsamplerate when it differs from the one asked for. The whole file ends up in memory: reading
 * goes in blocks, but resampling takes the complete mono signal in one call. Each failure returns
 * early with a message, and the file handle closes by its owner on every path.
 */
#include "platform/speech/audio_file_reader.h"

#include <samplerate.h>
#include <sndfile.h>

#include <cmath>
#include <memory>

#include <fmt/format.h>

namespace platform::speech {
namespace {

constexpr sf_count_t kReadFrames = 8192;

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

base::Result<std::vector<float>> read_audio_file_mono(const std::string& path, int target_rate) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) {
    // With no handle to ask, the null argument makes libsndfile report why the open failed.
    return base::fail("AudioFile", -1,
                      fmt::format("The audio file could not be read: {}", sf_strerror(nullptr)));
  }
  // Both values are divisors further down, so zero must not get past here.
  if (info.channels < 1 || info.samplerate < 1) {
    return base::fail("AudioFile", -1, "The audio file has no audio channels");
  }

  std::vector<float> mono;
  // Samples are interleaved, so a block needs room for frames times channels: 16384 floats for
  // stereo.
  std::vector<float> frames(static_cast<size_t>(kReadFrames) * info.channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), frames.data(), kReadFrames);
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f) {
      float sum = 0.0f;
      for (int c = 0; c < info.channels; ++c) sum += frames[f * info.channels + c];
      const float sample = sum / static_cast<float>(info.channels);
      // Float files can hold NaN or infinity. Such a sample becomes silence, so it can't spread
      // through the resampler's filter or reach an integer conversion.
      mono.push_back(std::isfinite(sample) ? sample : 0.0f);
    }
  }
  // The loop ends the same way at the end of the file and on a decoding error; only this check
  // tells them apart.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    return base::fail(
        "AudioFile", -1,
        fmt::format("The audio file could not be decoded: {}", sf_strerror(file.get())));
  }
  // A file without frames is a success with an empty result, not an error.
  if (info.samplerate == target_rate || mono.empty()) return mono;

  const double ratio = static_cast<double>(target_rate) / info.samplerate;
  // The ceiling and 16 spare slots leave room for rounding. 4000 samples from 8000 to 16000 Hz
  // have ratio 2 and get 8016 slots; the resize after the conversion drops those left unfilled.
  std::vector<float> resampled(static_cast<size_t>(std::ceil(mono.size() * ratio)) + 16);
  SRC_DATA data{};
  data.data_in = mono.data();
  data.input_frames = static_cast<long>(mono.size());
  data.data_out = resampled.data();
  data.output_frames = static_cast<long>(resampled.size());
  data.src_ratio = ratio;
  data.end_of_input = 1;
  if (int err = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1); err != 0) {
    return base::fail("AudioFile", -2, fmt::format("Resampling failed: {}", src_strerror(err)));
  }
  resampled.resize(static_cast<size_t>(data.output_frames_gen));
  return resampled;
}

}  // namespace platform::speech
