/*
 * Gets the text of a recording by writing it to a temporary WAV, running a command-line speech
 * tool on it and reading the tool's JSON answer. runAppleSpeechHelper drives the sequence:
 * writePrivateSpeechFile creates the file, dictationLocale picks the language argument and
 * dictationTextOf extracts the text. Failures come back as an empty string, so the result alone
 * does not tell a failed run from one with no text. Failing to write the file or to run the tool
 * is logged; an answer of the wrong shape is not.
 */
#include "engine/viza/apple_speech_helper.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/os_error.h"
#include "base/strict_json.h"
#include "base/unicode.h"
#include "engine/viza/backend_log.h"
#include "engine/viza/wav_writer.h"

namespace viza {
namespace {

constexpr mode_t kSpeechFileMode = 0600;
constexpr int kUuidBytes = 16;
constexpr int kCreateAttempts = 4;  // a clash of random names is practically impossible

// A random (version 4) UUID in its usual text form.
base::Result<std::string> newUuid() {
  std::array<uint8_t, kUuidBytes> bytes{};
  size_t have = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked for, so the loop requests the
  // rest until all 16 are there.
  while (have < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error("getrandom", "", errno));
    }
    have += static_cast<size_t>(got);
  }
  // The upper half of byte 6 carries the version and the top two bits of byte 8 the variant: 0xAB
  // becomes 0x4B in the first, 0xFF becomes 0xBF in the second.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (int i = 0; i < kUuidBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

// A write may take only part of the data. If 65536 of 100000 bytes go out, the view shrinks to the
// remaining 34464 and the loop writes again from there.
base::Result<void> writeAllTo(int fd, std::string_view contents, const std::string& path) {
  while (!contents.empty()) {
    const ssize_t wrote = write(fd, contents.data(), contents.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error("write", path, errno));
    }
    contents.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

std::string temporaryFolder() {
  std::error_code error;
  // The overload with an error code does not throw for a missing or unusable folder; the fallback
  // below takes over.
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : folder.string();
}

}  // namespace

// The match is exact and case-sensitive; any other name, "english" included, gives Korean.
std::string dictationLocale(std::string_view promptLanguage) {
  if (promptLanguage == "English") return "en-US";
  if (promptLanguage == "Japanese") return "ja-JP";
  if (promptLanguage == "Chinese") return "zh-CN";
  return "ko-KR";
}

// On success the file belongs to the caller, who must unlink it; once created, it is removed again
// here if writing or closing fails.
base::Result<std::string> writePrivateSpeechFile(const std::string& folder,
                                                 std::string_view contents) {
  for (int attempt = 0;; ++attempt) {
    base::Result<std::string> uuid = newUuid();
    if (!uuid) return std::unexpected(uuid.error());
    const std::string path = folder + "/" + std::string(kDictationFilePrefix) + *uuid + ".wav";
    // Exclusive and without following links, so nothing planted under the name is written to.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSpeechFileMode);
    if (fd < 0) {
      // Only a name clash is worth a new name, and the fourth one is reported. Other errors, such
      // as a missing folder, would just repeat.
      if (errno == EEXIST && attempt + 1 < kCreateAttempts) continue;
      return std::unexpected(base::os_error("open", path, errno));
    }
    base::Result<void> written = writeAllTo(fd, contents, path);
    const int closed = close(fd);
    // close can report a write error that was held back, so it counts as a failure too. An earlier
    // write error is kept, as it came first.
    if (written && closed != 0) written = std::unexpected(base::os_error("close", path, errno));
    if (!written) {
      unlink(path.c_str());
      return std::unexpected(written.error());
    }
    return path;
  }
}

// Takes the first element only: [{"text": " hello "}] gives "hello", and later elements are
// ignored.
std::string dictationTextOf(std::string_view toolOutput) {
  base::Result<base::StrictJson> parsed = base::parse_strict_json(toolOutput);
  if (!parsed) return "";
  const nlohmann::ordered_json& value = parsed->value;
  // The order matters: front() may be called only once the value is known to be a non-empty array.
  if (!value.is_array() || value.empty() || !value.front().is_object()) return "";
  const auto text = value.front().find("text");
  if (text == value.front().end() || !text->is_string()) return "";
  return base::trim_white_space(text->get<std::string>());
}

std::string runAppleSpeechHelper(const std::string& toolPath, std::span<const float> samples16k,
                                 std::string_view promptLanguage, std::chrono::milliseconds limit) {
  // Checked before anything touches the disk, so a recording that is too short leaves no file and
  // starts no process.
  if (toolPath.empty() || samples16k.size() < kDictationMinSamples) return "";
  base::Result<std::string> wavPath =
      writePrivateSpeechFile(temporaryFolder(), encodeWav16kMono(samples16k));
  if (!wavPath) {
    backendLog("dictation file not written: " + wavPath.error().describe());
    return "";
  }

  base::SpawnOptions spawn;
  spawn.argv = {toolPath, "--locale", dictationLocale(promptLanguage), *wavPath};
  spawn.pipe_stdout = true;
  spawn.pipe_stderr = true;  // read and dropped: the null device of the original tool call
  std::string text;
  base::Result<base::ChildProcess::Output> run = base::run_process(spawn, limit);
  if (!run) {
    backendLog("system_dictation failed: " + run.error().describe());
  } else if (!run->status.success()) {
    backendLog(fmt::format("system_dictation ended with status {} (signal {})", run->status.code,
                           run->status.signal));
  } else {
    text = dictationTextOf(run->out);
  }
  // No branch above returns once the file exists, so it is removed whether the tool succeeded,
  // failed or never started.
  unlink(wavPath->c_str());
  return text;
}

}  // namespace viza
