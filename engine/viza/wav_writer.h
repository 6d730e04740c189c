// 16 kHz mono 16-bit PCM WAV images of float samples.
// Thread-safe (pure functions).
#pragma once

#include <span>
#include <string>

namespace viza {

inline constexpr size_t kWavHeaderBytes = 44;

// The whole file: the 44-byte RIFF header and the samples, each clamped to [-1, 1], multiplied
// by 32767 and truncated toward zero (NaN is written as 0).
std::string encodeWav16kMono(std::span<const float> samples);

}  // namespace viza
