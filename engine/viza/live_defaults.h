// Defaults the live mode derives before its session starts: the engine choice, the transcript
// file path, and the companion recogniser tool beside the executable.
// Thread-safe: functions touch only their arguments and the file system.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace viza {

// Answers whether a complete model folder exists for a model id ("korv-omega-zor-u6", ...).
using ModelFolderLookup = std::function<bool(std::string_view modelId)>;

// A lookup for which no folder is complete.
bool noModelFolderComplete(std::string_view modelId);

// The model choice when not empty; else "zor-u6" when "korv-omega-zor-u6" is complete, else
// "korv-omega" when that is complete, else "korv-omega-lite".
std::string chooseLiveEngine(std::string_view modelChoice, const ModelFolderLookup& isComplete);

// "transcript_yyyy-MM-dd_HHmm.txt" for the given time in the local time zone.
std::string transcriptFileName(std::chrono::system_clock::time_point startTime);

// With noSave, "" (no file, winning over outPath). Else a non-empty outPath unchanged. Else
// "<home>/Documents/Quenda/<transcriptFileName>", making the folder (owner-only, since it
// holds recorded speech); failing to make it is ignored. Without a home folder the file name
// is relative to the current folder.
std::string liveTranscriptPath(bool noSave, const std::optional<std::string>& outPath,
                               std::string_view homeDir,
                               std::chrono::system_clock::time_point startTime);

// "<exeDir>/system_dictation" when that is an executable regular file, else nothing.
std::optional<std::string> systemDictationPath(std::string_view exeDir);

}  // namespace viza
