/*
 * Builds a complete WAV image in memory: a fixed header, then the samples as 16-bit integers. The
 * fields must be appended in exactly this order, since readers find them by position, and each is
 * written byte by byte so the result does not depend on the machine's byte order.
 */
#include "engine/viza/wav_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace viza {
namespace {

constexpr uint32_t kSampleRate = 16000;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;
constexpr uint32_t kBytesPerSecond = kSampleRate * kBlockAlign;
constexpr uint32_t kFmtChunkBytes = 16;
constexpr uint16_t kPcmFormat = 1;
constexpr uint32_t kRiffSizeOverData = 36;  // header bytes after the RIFF size field, less data
constexpr float kFullScale = 32767.0f;

void putU16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

// Lowest byte first, as RIFF requires: 16000 is 0x3e80 and becomes 80 3e 00 00.
void putU32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xff));
}

}  // namespace

std::string encodeWav16kMono(std::span<const float> samples) {
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * kBlockAlign);
  std::string out;
  out.reserve(kWavHeaderBytes + dataBytes);
  out += "RIFF";
  // One second of audio is 16000 samples or 32000 data bytes, so this field holds 32036 and the
  // whole image is 32044 bytes.
  putU32(out, dataBytes + kRiffSizeOverData);
  out += "WAVEfmt ";
  putU32(out, kFmtChunkBytes);
  putU16(out, kPcmFormat);
  putU16(out, kChannels);
  putU32(out, kSampleRate);
  putU32(out, kBytesPerSecond);
  putU16(out, kBlockAlign);
  putU16(out, kBitsPerSample);
  out += "data";
  putU32(out, dataBytes);
  for (const float sample : samples) {
    // NaN is tested first because std::clamp would let it through, and converting it to an integer
    // is undefined. Full scale is symmetric: 1 gives 32767, -1 gives -32767, and 0.5 gives 16383.
    const float clamped = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
    const auto value = static_cast<int16_t>(std::trunc(clamped * kFullScale));
    putU16(out, static_cast<uint16_t>(value));
  }
  return out;
}

}  // namespace viza
