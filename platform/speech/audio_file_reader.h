// Reads an audio file of any common encoding (WAV with 16-bit, 24-bit, 32-bit or float
// samples, any rate, any channel count) as mono float samples at the rate a model wants.
// Thread-safe: no shared state.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform::speech {

// Channels are averaged; the rate is converted with band-limited resampling. Errors: domain
// "AudioFile", code -1 for a file that cannot be opened or decoded (message from the decoder),
// code -2 for a resampling failure.
base::Result<std::vector<float>> read_audio_file_mono(const std::string& path, int target_rate);

}  // namespace platform::speech
