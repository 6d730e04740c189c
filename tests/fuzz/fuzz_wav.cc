// The WAV reader of media decoding, on a file in a scratch folder. The fuzzer's bytes are the
// file. Any file gives samples, never a crash: none for 44 bytes or fewer; otherwise the 16-bit
// samples of the first "data" chunk met walking the chunks from byte 12 (cut at the end of the
// file), or of everything after byte 44 when the walk finds none; each in [-1, 1).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/services/media_audio_loader.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr size_t kCanonicalHeader = 44;
constexpr size_t kFirstChunk = 12;

std::string_view expected_audio(std::string_view file) {
  std::string_view audio = file.substr(kCanonicalHeader);
  for (size_t at = kFirstChunk; at + 8 <= file.size();) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= uint32_t{static_cast<uint8_t>(file[at + 4 + i])} << (8 * i);
    if (file.substr(at, 4) == "data") return file.substr(at + 8, length);
    at += 8 + size_t{length} + (length % 2);
  }
  return audio;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file = fuzz::as_text(data, size);
  const std::string path = fuzz::scratch_dir() + "/clip.wav";
  fuzz::write_file(path, file);
  auto samples = engine::services::MediaFileTranscriber::readWavPCM16(path);
  FUZZ_CHECK(samples.has_value(), "a readable file failed: " + samples.error().describe());
  if (size <= kCanonicalHeader) {
    FUZZ_CHECK(samples->empty(), "samples from a bare header");
    return 0;
  }
  const std::string_view audio = expected_audio(file);
  FUZZ_CHECK(
      samples->size() == audio.size() / 2,
      std::to_string(samples->size()) + " samples, expected " + std::to_string(audio.size() / 2));
  for (size_t i = 0; i < samples->size(); ++i) {
    const auto low = static_cast<uint8_t>(audio[2 * i]);
    const auto high = static_cast<uint8_t>(audio[2 * i + 1]);
    const auto value = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    FUZZ_CHECK((*samples)[i] == static_cast<float>(value) / 32768.0f,
               "sample " + std::to_string(i));
    FUZZ_CHECK((*samples)[i] >= -1.0f && (*samples)[i] < 1.0f, "sample out of range");
  }
  return 0;
}
