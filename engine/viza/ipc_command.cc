/*
 * Turns one line of JSON into a typed command, and a command back into text for logs.
 * parseIPCCommandLine checks the line, reads "cmd" and hands the object to a parser for that
 * command. Those parsers read keys through the optional helpers, which report a missing key and a
 * wrong type alike as absent, so a bad field falls back to its default instead of rejecting the
 * command. describeIPCCommand goes the other way, visiting the variant with Describer.
 */
#include "engine/viza/ipc_command.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strict_json.h"
#include "base/unicode.h"

namespace viza {
namespace {

using Json = nlohmann::ordered_json;

// Returns a pointer into `object`, valid only while that object lives; a key holding JSON null
// gives a non-null pointer, and the type checks of the callers turn it away.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> optionalBool(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// The list is taken whole or not at all: ["a", 1] counts as absent, while [] is a present, empty
// list.
std::optional<std::vector<std::string>> optionalStringList(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(value->size());
  for (const Json& item : *value) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

// A JSON number as a signed 64-bit integer, fractions truncated toward zero; nothing when it is
// not a number or lies outside the range (converting those would be undefined).
std::optional<int64_t> truncatedInt64(const Json& value) {
  // In nlohmann::json, is_number_integer() is also true for unsigned values, so those are excluded
  // here and get their own range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t unsignedValue = value.get<uint64_t>();
    if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(unsignedValue);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double truncated = std::trunc(value.get<double>());
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // upper bound is exclusive because 2^63 itself does not fit in int64_t.
  if (!(truncated >= -kTwoTo63 && truncated < kTwoTo63)) return std::nullopt;
  return static_cast<int64_t>(truncated);
}

// A JSON number as an unsigned 64-bit integer, fractions truncated; nothing when negative,
// out of range or not a number.
std::optional<uint64_t> truncatedUint64(const Json& value) {
  // Must come before the is_number_integer() test, which unsigned values also pass: reading 2^63
  // or more as int64_t would turn it negative and lose it.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t signedValue = value.get<int64_t>();
    if (signedValue < 0) return std::nullopt;
    return static_cast<uint64_t>(signedValue);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double truncated = std::trunc(value.get<double>());
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // The test follows truncation, so -0.5 becomes -0.0, passes and yields 0, while -1.5 becomes -1
  // and is refused.
  if (!(truncated >= 0.0 && truncated < kTwoTo64)) return std::nullopt;
  return static_cast<uint64_t>(truncated);
}

// First as integers; when any element is not an integer, as numbers truncated to integers;
// when that fails too, absent.
std::optional<std::vector<int64_t>> optionalPidList(const Json& object, const char* key) {
  // One pass covers both forms: [101, 202.7] gives 101 and 202, while [101, "x"] makes the whole
  // list absent. An empty array stays a present, empty list, distinct from a missing key.
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<int64_t> pids;
  pids.reserve(value->size());
  for (const Json& item : *value) {
    if (!item.is_number()) return std::nullopt;
    const std::optional<int64_t> pid = truncatedInt64(item);
    if (!pid) return std::nullopt;
    pids.push_back(*pid);
  }
  return pids;
}

// Fills in no defaults, unlike the other parsers, so the receiver can tell which settings were
// sent: {"lang":"en"} sets lang alone, and "local_only":1 stays absent because a number is not a
// boolean.
ipc::SetConfig parseSetConfig(const Json& object) {
  ipc::SetConfig command;
  command.source = optionalString(object, "source");
  command.lang = optionalString(object, "lang");
  command.targetLang = optionalString(object, "target_lang");
  command.localOnly = optionalBool(object, "local_only");
  command.modelTier = optionalString(object, "model_tier");
  command.targetPids = optionalPidList(object, "target_pids");
  return command;
}

// Unusable bounds become 0 instead of failing the command: 1500.9 gives 1500, while -20 and "1500"
// in quotes both give 0.
ipc::ReplayRange parseReplayRange(const Json& object) {
  ipc::ReplayRange command;
  if (const Json* start = member(object, "start_ms")) {
    command.startMs = truncatedUint64(*start).value_or(0);
  }
  if (const Json* end = member(object, "end_ms")) {
    command.endMs = truncatedUint64(*end).value_or(0);
  }
  return command;
}

// Seconds of 45.8 become 45 and a quoted "45" falls back to 30; zero and negative numbers pass
// through as given, so the range is left to the receiver.
ipc::ExportClip parseExportClip(const Json& object) {
  ipc::ExportClip command;
  if (const Json* seconds = member(object, "seconds")) {
    command.seconds = truncatedInt64(*seconds).value_or(ipc::ExportClip::kDefaultSeconds);
  }
  command.outDir = optionalString(object, "out_dir").value_or("");
  command.format = optionalString(object, "format").value_or("ass");
  return command;
}

ipc::WhisperReply parseWhisperReply(const Json& object) {
  ipc::WhisperReply command;
  command.textKo = optionalString(object, "text_ko").value_or("");
  command.context = optionalStringList(object, "context").value_or(std::vector<std::string>{});
  command.register_ = optionalString(object, "register").value_or("formal");
  command.targetLang = optionalString(object, "target_lang").value_or("en");
  return command;
}

}  // namespace

std::optional<VizaIPCCommand> parseIPCCommandLine(std::string_view line) {
  // Checked before trimming and parsing, so both work on valid UTF-8.
  if (line.empty() || !base::is_valid_utf8(line)) return std::nullopt;
  const std::string trimmed = base::trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  base::Result<base::StrictJson> parsed = base::parse_strict_json(trimmed);
  if (!parsed) return std::nullopt;
  // Refers into `parsed`, which stays alive until the return; the helpers copy strings out, so the
  // command does not depend on it.
  const Json& object = parsed->value;
  if (!object.is_object()) return std::nullopt;
  const std::optional<std::string> cmd = optionalString(object, "cmd");
  if (!cmd) return std::nullopt;

  if (*cmd == "set_config") return parseSetConfig(object);
  if (*cmd == "set_glossary") {
    return ipc::SetGlossary{
        optionalStringList(object, "terms").value_or(std::vector<std::string>{})};
  }
  if (*cmd == "replay_range") return parseReplayRange(object);
  if (*cmd == "export_clip") return parseExportClip(object);
  if (*cmd == "whisper_reply") return parseWhisperReply(object);
  if (*cmd == "zadav_read_now") {
    return ipc::DizidAvarNow{optionalBool(object, "enable_ocr").value_or(false)};
  }
  if (*cmd == "continuity_audio") {
    std::optional<std::string> audio = optionalString(object, "pcm_b64");
    // Keeps the rule that ContinuityAudio never holds an empty string; the text is not decoded
    // here, only passed on.
    if (!audio || audio->empty()) return std::nullopt;
    return ipc::ContinuityAudio{std::move(*audio)};
  }
  if (*cmd == "continuity_disconnect") return ipc::ContinuityDisconnect{};
  return std::nullopt;
}

namespace {

// Quotes around strings keep a present but empty value ("") apart from an absent one (-). Lists
// print through fmt/ranges, as in [12, 34].
template <typename T>
std::string describeOptional(const std::optional<T>& value) {
  if (!value) return "-";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("\"{}\"", *value);
  } else {
    return fmt::format("{}", *value);
  }
}

// Needs an overload for each alternative of VizaIPCCommand: std::visit does not compile when one
// is missing, so a new command must be added here as well. Doubled braces in the formats print as
// single ones.
struct Describer {
  std::string operator()(const ipc::SetConfig& c) const {
    return fmt::format(
        "setConfig{{source={},lang={},targetLang={},localOnly={},modelTier={},"
        "targetPids={}}}",
        describeOptional(c.source), describeOptional(c.lang), describeOptional(c.targetLang),
        describeOptional(c.localOnly), describeOptional(c.modelTier),
        describeOptional(c.targetPids));
  }
  std::string operator()(const ipc::SetGlossary& c) const {
    return fmt::format("setGlossary{{terms={}}}", c.terms);
  }
  std::string operator()(const ipc::ReplayRange& c) const {
    return fmt::format("replayRange{{startMs={},endMs={}}}", c.startMs, c.endMs);
  }
  std::string operator()(const ipc::ExportClip& c) const {
    return fmt::format("exportClip{{seconds={},outDir=\"{}\",format=\"{}\"}}", c.seconds, c.outDir,
                       c.format);
  }
  std::string operator()(const ipc::WhisperReply& c) const {
    return fmt::format("whisperReply{{textKo=\"{}\",context={},register=\"{}\",targetLang=\"{}\"}}",
                       c.textKo, c.context, c.register_, c.targetLang);
  }
  std::string operator()(const ipc::DizidAvarNow& c) const {
    return fmt::format("dizidAvarNow{{enableOCR={}}}", c.enableOCR);
  }
  // Logs the length of the encoded text, not the text itself, which keeps audio out of the log
  // line.
  std::string operator()(const ipc::ContinuityAudio& c) const {
    return fmt::format("continuityAudio{{pcmB64={} bytes}}", c.pcmB64.size());
  }
  std::string operator()(const ipc::ContinuityDisconnect&) const { return "continuityDisconnect"; }
};

}  // namespace

std::string describeIPCCommand(const VizaIPCCommand& command) {
  return std::visit(Describer{}, command);
}

}  // namespace viza
