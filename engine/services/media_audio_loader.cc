/*
 * Decodes a local media file to mono 16 kHz floats by running an outside tool and reading back
 * what it wrote. loadMediaAudio16k resolves the path, makes a private temporary folder and tries
 * afconvert, whose WAV goes through readWavPCM16, then each ffmpeg, whose headerless output goes
 * straight to pcm16ToFloats. The first attempt that yields samples ends the search; a failed one
 * just leads to the next. The folder object lives until the return, after the samples have been
 * copied out of the file.
 */
#include "engine/services/media_audio_loader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/child_process.h"
#include "base/os_error.h"

namespace engine::services {
namespace {

constexpr size_t kWavHeaderBytes = 44;
constexpr size_t kRiffHeaderBytes = 12;
constexpr size_t kChunkHeaderBytes = 8;
constexpr size_t kMinRawBytes = 4;  // 3 bytes or fewer count as no output
constexpr float kPcm16Scale = 1.0f / 32768.0f;
constexpr size_t kUuidBytes = 16;

base::Error mediaError(int code, std::string message) {
  return base::Error{std::string(kMediaErrorDomain), code, std::move(message)};
}

// With HOME set to /home/u, "~/a.mp4" becomes "/home/u/a.mp4"; with HOME unset or empty the path
// stays as given.
std::string expandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;  // "~user" is not expanded
  const char* home = getenv("HOME");
  if (!home || !*home) return path;
  return std::string(home) + path.substr(1);
}

std::string lastComponent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A version-4 UUID in its upper-case text form.
std::string newUuid() {
  std::array<unsigned char, kUuidBytes> bytes{};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = read(fd, bytes.data(), bytes.size());
    (void)got;
    close(fd);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

// A 0700 folder of its own for the temporary WAV, removed with it.
class PrivateTempFolder {
 public:
  PrivateTempFolder() {
    const char* tmp = getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    std::string pattern = base + "/quenda_media_XXXXXX";
    // mkdtemp replaces the six X in place, so it needs the writable buffer. On failure path_ stays
    // empty, which is what ok() reports.
    if (mkdtemp(pattern.data())) path_ = pattern;  // mkdtemp makes it 0700
  }
  ~PrivateTempFolder() {
    // The file goes first, because rmdir removes only an empty folder.
    if (!file_.empty()) unlink(file_.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  // A copy would make two destructors remove the same folder.
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  // The name is made once and kept, even after clear(), so every decoder writes to the one path
  // the destructor removes. Call it only when ok() holds, since the name is built on path_.
  const std::string& wavPath() {
    if (file_.empty()) file_ = path_ + "/quenda_" + newUuid() + ".wav";
    return file_;
  }
  // A decoder that failed may have left a partial file; the next one must not find it.
  void clear() {
    if (!file_.empty()) unlink(file_.c_str());
  }

 private:
  std::string path_;
  std::string file_;
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a tool counts. The regular-file test is needed because a
  // directory can pass the X_OK check too.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool runDecoder(std::vector<std::string> argv) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.pipe_stdout = true;
  options.merge_stderr_into_stdout = true;  // the tools' messages are not shown
  auto run = base::run_process(options, kDecoderTimeLimit);
  return run && run->status.success();
}

}  // namespace

// The pair 00 80 gives -32768 and so -1.0, the pair FF 7F gives 32767 / 32768, just below 1. The
// bytes are made unsigned before they are joined, or a low byte above 127 would spread its sign
// over the high one.
std::vector<float> pcm16ToFloats(std::string_view bytes) {
  std::vector<float> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    const auto value = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    samples[i] = static_cast<float>(value) * kPcm16Scale;
  }
  return samples;
}

base::Result<std::vector<float>> MediaFileTranscriber::readWavPCM16(const std::string& path) {
  auto file = base::read_file(path);
  if (!file) return std::unexpected(file.error());
  const std::string_view data = *file;
  if (data.size() <= kWavHeaderBytes) return std::vector<float>{};
  // The fallback when no "data" chunk turns up in the walk below.
  std::string_view audio = data.substr(kWavHeaderBytes);
  size_t offset = kRiffHeaderBytes;
  while (offset + kChunkHeaderBytes <= data.size()) {
    const std::string_view id = data.substr(offset, 4);
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<uint8_t>(data[offset + 4 + i]);
    const size_t body = offset + kChunkHeaderBytes;
    if (id == "data") {
      // The stated size may exceed what the file holds, so it is cut to the bytes left. The loop
      // condition keeps body within the data, so the subtraction cannot wrap.
      audio = data.substr(body, std::min<size_t>(size, data.size() - body));
      break;
    }
    // Chunks are padded to an even length, and the pad byte is not part of the size. A 16-byte
    // format chunk at 12 leads to 36, whose body starts at 44; a size of 5 advances by 14.
    offset = body + size + (size & 1u);
  }
  return pcm16ToFloats(audio);
}

base::Result<std::vector<float>> MediaFileTranscriber::loadMediaAudio16k(
    const std::string& path, const MediaDecoders& decoders) {
  const std::string expanded = expandHome(path);
  // Always an absolute path: the tools never take it for an option, "-" or a protocol URL.
  std::string resolved = expanded;
  char* real = realpath(expanded.c_str(), nullptr);
  const bool found = real != nullptr;
  if (found) {
    // realpath allocated the buffer, so it is copied and then freed. When nothing was found,
    // resolved keeps the expanded path for the error message.
    resolved = real;
    free(real);
  }
  struct stat st {};
  if (!found || stat(resolved.c_str(), &st) != 0) {
    return std::unexpected(
        mediaError(kMediaNotFound, "미디어 파일을 찾을 수 없습니다: " + resolved));
  }
  const base::Error decodeFailed =
      mediaError(kMediaDecodeFailed, "오디오 디코딩 실패: " + lastComponent(resolved));
  if (!S_ISREG(st.st_mode)) return std::unexpected(decodeFailed);

  PrivateTempFolder temp;
  if (!temp.ok()) return std::unexpected(decodeFailed);
  const std::string wav = temp.wavPath();

  if (isExecutableFile(decoders.afconvert) &&
      runDecoder(
          {decoders.afconvert, "-f", "WAVE", "-d", "LEI16@16000", "-c", "1", resolved, wav})) {
    auto samples = readWavPCM16(wav);
    // A WAV that cannot be read or holds no samples is treated like a failed run, and ffmpeg gets
    // its turn.
    if (samples && !samples->empty()) return std::move(*samples);
  }
  for (const std::string& ffmpeg : decoders.ffmpeg) {
    if (!isExecutableFile(ffmpeg)) continue;
    // Without -y ffmpeg refuses an output file that already exists, and -nostdin keeps it from
    // asking, so leftovers would fail this attempt.
    temp.clear();
    // Despite the .wav name, s16le output is bare samples with no header, so it must not go
    // through readWavPCM16, which would take its start for one.
    if (!runDecoder({ffmpeg, "-nostdin", "-v", "error", "-i", resolved, "-vn", "-ac", "1", "-ar",
                     "16000", "-f", "s16le", wav})) {
      continue;
    }
    auto raw = base::read_file(wav);
    if (raw && raw->size() >= kMinRawBytes) return pcm16ToFloats(*raw);
  }
  return std::unexpected(decodeFailed);
}

}  // namespace engine::services
