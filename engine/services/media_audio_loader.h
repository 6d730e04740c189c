// Any local audio or video file as mono float samples at 16 kHz, decoded by an outside tool
// (afconvert where it exists, else ffmpeg) into a temporary file that never outlives the call.
//
// Thread-safe: each call has its own private temporary folder, so calls may run at the same
// time. A call blocks while the tools run (each within kDecoderTimeLimit).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace engine::services {

inline constexpr std::string_view kMediaErrorDomain = "MediaTranscribe";
inline constexpr int kMediaNotFound = -1;  // "미디어 파일을 찾을 수 없습니다: " + path
inline constexpr int kMediaDecodeFailed = -2;  // "오디오 디코딩 실패: " + file name

// A tool that runs longer is killed and counts as failed (hours of video decode in minutes).
inline constexpr std::chrono::minutes kDecoderTimeLimit{20};

// The decoders to try, in order; each is used only when its path is an executable file.
struct MediaDecoders {
  std::string afconvert = "/usr/bin/afconvert";
  std::vector<std::string> ffmpeg = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                                     "/usr/bin/ffmpeg"};
};

class MediaFileTranscriber {
 public:
  // "~" is expanded and links resolved. Only a regular file is decoded (a FIFO or device
  // would block the tool). Fails: kMediaNotFound when nothing exists at the resolved path;
  // kMediaDecodeFailed when the path is no regular file or no decoder produced samples.
  static base::Result<std::vector<float>> loadMediaAudio16k(
      const std::string& path, const MediaDecoders& decoders = MediaDecoders{});

  // A 16-bit little-endian WAV file's samples / 32768 (the "data" chunk, or everything after
  // byte 44 when the chunk walk runs out); no samples for 44 bytes or fewer. The format chunk
  // is not read. Fails only when the file cannot be read.
  static base::Result<std::vector<float>> readWavPCM16(const std::string& path);
};

// Raw 16-bit little-endian samples / 32768; a trailing odd byte is ignored.
std::vector<float> pcm16ToFloats(std::string_view bytes);

}  // namespace engine::services
