// The commands that the live session takes from its standard input, one JSON object a line,
// and the parser of one such line.
// Thread-safe: plain values and a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace viza {

namespace ipc {

// Each key absent (or of the wrong JSON type) leaves the session's setting as it is.
struct SetConfig {
  std::optional<std::string> source;
  std::optional<std::string> lang;
  std::optional<std::string> targetLang;
  std::optional<bool> localOnly;
  std::optional<std::string> modelTier;
  std::optional<std::vector<int64_t>> targetPids;
  bool operator==(const SetConfig&) const = default;
};

struct SetGlossary {
  std::vector<std::string> terms;
  bool operator==(const SetGlossary&) const = default;
};

struct ReplayRange {
  uint64_t startMs = 0;
  uint64_t endMs = 0;
  bool operator==(const ReplayRange&) const = default;
};

struct ExportClip {
  static constexpr int64_t kDefaultSeconds = 30;
  int64_t seconds = kDefaultSeconds;
  std::string outDir;
  std::string format = "ass";
  bool operator==(const ExportClip&) const = default;
};

struct WhisperReply {
  std::string textKo;
  std::vector<std::string> context;
  std::string register_ = "formal";  // "register" is a C++ keyword
  std::string targetLang = "en";
  bool operator==(const WhisperReply&) const = default;
};

struct DizidAvarNow {
  bool enableOCR = false;
  bool operator==(const DizidAvarNow&) const = default;
};

struct ContinuityAudio {
  std::string pcmB64;  // never empty
  bool operator==(const ContinuityAudio&) const = default;
};

struct ContinuityDisconnect {
  bool operator==(const ContinuityDisconnect&) const = default;
};

}  // namespace ipc

// setConfig, setGlossary, replayRange, exportClip, whisperReply, dizidAvarNow,
// continuityAudio, continuityDisconnect, in that order.
using VizaIPCCommand = std::variant<ipc::SetConfig, ipc::SetGlossary, ipc::ReplayRange,
                                    ipc::ExportClip, ipc::WhisperReply, ipc::DizidAvarNow,
                                    ipc::ContinuityAudio, ipc::ContinuityDisconnect>;

// Parses one command line (without its "\n"). Returns nothing for a line that is not valid
// UTF-8, is blank after trimming Unicode white space, is not strict JSON, is not an object,
// has no string "cmd", names no known command, or is a "continuity_audio" without audio.
// Keys not listed are ignored; a key of the wrong JSON type counts as absent.
std::optional<VizaIPCCommand> parseIPCCommandLine(std::string_view line);

// A short readable form for logs and test messages, e.g. "exportClip{seconds=30,...}".
std::string describeIPCCommand(const VizaIPCCommand& command);

}  // namespace viza
