// The command lines that steer a running live backend: one compact JSON object per line with the
// kind under "cmd" first and then every field of the kind in its fixed order.
// Thread rule: values are plain; send_ipc_command is called on the UI thread only, so lines never
// interleave on the pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/backend_stdin.h"

namespace studio {

struct IpcCommand {
  struct SetConfig {          // "set_config"
    std::string source;       // "mic", "system" or "both"
    std::string lang;         // recognition languages, "auto" for several
    std::string target_lang;  // translation target code or "none"
    bool local_only = true;
    std::string model_tier;            // "lite", "apple-ane" or "zor-u6"
    std::vector<int32_t> target_pids;  // isolated applications; empty for all
    friend bool operator==(const SetConfig&, const SetConfig&) = default;
  };
  struct SetGlossary {  // "set_glossary"
    std::vector<std::string> terms;
    friend bool operator==(const SetGlossary&, const SetGlossary&) = default;
  };
  struct ReplayRange {  // "replay_range"; milliseconds of the backend's session clock
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    friend bool operator==(const ReplayRange&, const ReplayRange&) = default;
  };
  struct ExportClip {  // "export_clip"
    uint32_t seconds = 0;
    std::string out_dir;
    std::string format;  // "ass" or "srt"
    friend bool operator==(const ExportClip&, const ExportClip&) = default;
  };
  struct WhisperReply {  // "whisper_reply"
    std::string text_ko;
    std::vector<std::string> context;
    std::string register_;  // key "register": "formal" or "casual"
    std::string target_lang;
    friend bool operator==(const WhisperReply&, const WhisperReply&) = default;
  };
  struct DizidAvarNow {  // "zadav_read_now"
    friend bool operator==(const DizidAvarNow&, const DizidAvarNow&) = default;
  };
  struct ContinuityAudio {  // "continuity_audio"
    std::string pcm_b64;    // standard Base64 of 16-bit little-endian mono samples at 16 kHz
    friend bool operator==(const ContinuityAudio&, const ContinuityAudio&) = default;
  };
  struct ContinuityDisconnect {  // "continuity_disconnect"
    friend bool operator==(const ContinuityDisconnect&, const ContinuityDisconnect&) = default;
  };

  using Kind = std::variant<SetConfig, SetGlossary, ReplayRange, ExportClip, WhisperReply,
                            DizidAvarNow, ContinuityAudio, ContinuityDisconnect>;
  Kind kind;

  friend bool operator==(const IpcCommand&, const IpcCommand&) = default;
};

// The "cmd" value of the command's kind.
std::string_view ipc_command_name(const IpcCommand& command);

// The command's JSON text without the line feed (it holds none: strings are escaped; bad UTF-8
// is replaced). Nothing only if the JSON writer refuses.
std::optional<std::string> serialize_ipc_command(const IpcCommand& command);

// Writes the command and its line feed to the backend's standard input as one buffer. True when
// the whole line was written. False, with nothing written, when `backend` is null, has exited or
// has no standard input, or the command cannot be serialised; false also when the write fails
// (then part of the line may have gone out, a backend that closed its input among them). Never
// logs.
bool send_ipc_command(BackendStdin* backend, const IpcCommand& command);

}  // namespace studio
