// One utterance through the system_dictation tool: the samples go to a private WAV file in the
// temporary folder, the tool prints its JSON result, and the file is removed again.
// Thread-safe: calls share no state (each has its own file and child).
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace viza {

// Below this many samples (0.3 s at 16 kHz) the tool is not started.
inline constexpr size_t kDictationMinSamples = 4800;
// A tool still running after this long is killed and the utterance gives no text.
inline constexpr std::chrono::milliseconds kDictationTimeLimit{30000};
inline constexpr std::string_view kDictationFilePrefix = "quenda_sf_";

// "en-US" for "English", "ja-JP" for "Japanese", "zh-CN" for "Chinese", else "ko-KR".
std::string dictationLocale(std::string_view promptLanguage);

// Writes `contents` to a new file "<folder>/quenda_sf_<uuid>.wav", created exclusively and
// readable by the owner only. Returns its path; fails with the system's error.
base::Result<std::string> writePrivateSpeechFile(const std::string& folder,
                                                 std::string_view contents);

// The "text" member of the first object of the tool's JSON array, trimmed of white space at
// both ends; "" for anything else.
std::string dictationTextOf(std::string_view toolOutput);

// The recognised text of `samples16k`, or "" when there are too few samples, the file cannot be
// written, the tool cannot start, exits with a status other than 0, runs past `limit` or prints
// something unreadable. The tool's standard error goes to the null device.
std::string runAppleSpeechHelper(const std::string& toolPath, std::span<const float> samples16k,
                                 std::string_view promptLanguage,
                                 std::chrono::milliseconds limit = kDictationTimeLimit);

}  // namespace viza
