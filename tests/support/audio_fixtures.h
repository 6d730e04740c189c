// Audio fixtures made at test time: speech from espeak-ng, conversions with sox, raw sample
// files, and simple level measurements for checking captured audio.
// Thread-safe: pure functions apart from the files they write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace test_support {

// Speaks `text` into a WAV file at `wavPath` (espeak-ng). Fails with the reason.
base::Result<void> speakToWav(const std::string& text, const std::string& wavPath);
// Converts any sound file to raw samples with sox: signed 16-bit, the given rate and channels.
base::Result<std::vector<int16_t>> soundToPcm16(const std::string& path, uint32_t rate,
                                                uint32_t channels);
// Duration in seconds of a sound file (sox's soxi).
base::Result<double> soundDuration(const std::string& path);
// Little-endian 32-bit floats from bytes (a trailing partial sample is dropped).
std::vector<float> floatsFromBytes(const std::string& bytes);

// The span of samples louder than `threshold` (absolute value), in samples: first and one past
// the last loud sample; {0, 0} when none is.
struct LoudSpan {
  size_t begin = 0;
  size_t end = 0;
  size_t length() const { return end - begin; }
};
LoudSpan loudSpan(const std::vector<float>& samples, float threshold);
// Largest absolute sample.
float peak(const std::vector<float>& samples);

}  // namespace test_support
