// The event lines that a live backend or a download run writes on its standard output, read into
// owned records, and the item of the channel from a reader thread to its UI task.
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace studio {

// One word with its place on the backend's session clock.
struct WordSpan {
  std::string w;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  friend bool operator==(const WordSpan&, const WordSpan&) = default;
};

// Loudness, emphasis and the pause before an utterance.
struct ProsodyInfo {
  float rms = 0;
  float emphasis = 0;
  uint32_t pause_ms = 0;
  friend bool operator==(const ProsodyInfo&, const ProsodyInfo&) = default;
};

// A short note on a term ("currency", "unit", "time", "idiom", ...).
struct MarginaliaItem {
  std::string term;
  std::string note;
  std::string kind;
  friend bool operator==(const MarginaliaItem&, const MarginaliaItem&) = default;
};

// One engine choice that the backend offers.
struct ModelItem {
  std::string id;
  std::string label;
  friend bool operator==(const ModelItem&, const ModelItem&) = default;
};

// The fields of a live line ("partial") and of a finished one ("text"). An absent list is told
// apart from a present, empty one.
struct LineFields {
  std::string text;
  std::optional<std::string> committed_text;
  std::optional<std::string> volatile_text;
  std::optional<std::string> committed_translation;
  std::optional<std::string> volatile_translation;
  std::optional<std::string> speaker;
  std::optional<std::vector<WordSpan>> words;
  std::optional<ProsodyInfo> prosody;
  std::optional<std::vector<MarginaliaItem>> marginalia;
  friend bool operator==(const LineFields&, const LineFields&) = default;
};

// One event line, by its "type".
struct BackendMsg {
  struct Status {  // "status"
    std::string msg;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Partial : LineFields {  // "partial"
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  struct Text : LineFields {  // "text" and "final"
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Error {  // "error"
    std::string msg;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Level {  // "level"
    float rms = 0;
    friend bool operator==(const Level&, const Level&) = default;
  };
  struct Telemetry {  // "telemetry"
    float rms = 0;
    float mem_mb = 0;
    friend bool operator==(const Telemetry&, const Telemetry&) = default;
  };
  struct Models {  // "models"
    std::vector<ModelItem> items;
    std::string current;
    friend bool operator==(const Models&, const Models&) = default;
  };
  struct Download {  // "download"
    uint64_t got = 0;
    std::optional<uint64_t> total;
    friend bool operator==(const Download&, const Download&) = default;
  };
  struct DownloadDone {  // "download_done"
    std::string path;
    friend bool operator==(const DownloadDone&, const DownloadDone&) = default;
  };
  struct WhisperReplyResult {  // "whisper_reply_result"
    std::string text;
    std::optional<uint32_t> ms;
    std::optional<std::string> register_;  // key "register"
    friend bool operator==(const WhisperReplyResult&, const WhisperReplyResult&) = default;
  };
  struct ClipExported {  // "clip_exported"
    std::string path;
    std::string format;
    friend bool operator==(const ClipExported&, const ClipExported&) = default;
  };
  struct DizidAvarTerms {  // "zadav_read_terms"
    std::vector<std::string> terms;
    std::optional<std::string> app;
    friend bool operator==(const DizidAvarTerms&, const DizidAvarTerms&) = default;
  };
  struct ConfigApplied {  // "config_applied"
    std::optional<std::string> source;
    std::optional<std::string> lang;
    std::optional<std::string> target_lang;
    std::optional<bool> local_only;
    std::optional<std::string> model_tier;
    std::optional<std::vector<int32_t>> target_pids;
    friend bool operator==(const ConfigApplied&, const ConfigApplied&) = default;
  };

  using Kind =
      std::variant<Status, Partial, Text, Error, Level, Telemetry, Models, Download, DownloadDone,
                   WhisperReplyResult, ClipExported, DizidAvarTerms, ConfigApplied>;
  Kind kind;

  friend bool operator==(const BackendMsg&, const BackendMsg&) = default;
};

// Reads one line (without its line feed) as a message. Fails (domain "backend_msg") when the line
// is not exactly one JSON object with a known "type" whose fields follow their rules: required
// fields present, optional ones absent, null or of their type, defaulted ones absent or of their
// type; integers only in integer fields and within their range; numbers within the range of a
// 32-bit float in float fields; no field key (or "type") repeated. Unknown keys are ignored, even
// repeated ones. A failure anywhere fails the whole line.
base::Result<BackendMsg> parse_backend_msg(std::string_view line);

// The note as a JSON object with exactly "term", "note" and "kind", in that order.
nlohmann::ordered_json marginalia_json(const MarginaliaItem& item);
// Appends the note as one compact JSON object.
void append_marginalia_json(const MarginaliaItem& item, std::string* out);

// The item of the channel from a reader thread to its UI task; moved, never shared.
struct Event {
  struct Message {
    BackendMsg msg;
    friend bool operator==(const Message&, const Message&) = default;
  };
  // The child's output has ended (or could no longer be read).
  struct EndOfStream {
    friend bool operator==(const EndOfStream&, const EndOfStream&) = default;
  };

  std::variant<Message, EndOfStream> kind;

  static Event message(BackendMsg msg) { return Event{Message{std::move(msg)}}; }
  static Event end_of_stream() { return Event{EndOfStream{}}; }
  bool is_end_of_stream() const { return std::holds_alternative<EndOfStream>(kind); }
  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace studio
