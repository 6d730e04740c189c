// voice_engine's command line: every option parsed into one record, and the mode it selects.
// Options match exactly (case-sensitive, whole argument). Parsing never fails: an option
// missing its value at the end is ignored, bad values fall back, unknown arguments are skipped.
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace viza {

enum class VoiceEngineMode {
  installConfig,   // --mcp-install-config anywhere
  toolServer,      // --mcp-stdio anywhere
  benchmark,       // --benchmark followed by a media path
  kvParity,        // --test-kv8 followed by a media path (only without --benchmark)
  downloadModel,   // --download-model
  transcribeFile,  // a non-empty --transcribe-file value
  live,
};

// What the developer benchmarks read; they look at the arguments their own way.
struct BenchmarkOptions {
  std::string mediaPath;
  std::string engineChoice = "zor-u6";  // after the first --model-choice
  std::string language = "ko";          // raw: after the first --lang, else --language
  bool kvInt8 = false;                  // --kv-int8 anywhere
  bool operator==(const BenchmarkOptions&) const = default;
};

struct VoiceEngineOptions {
  // Mode options.
  bool mcpInstallConfig = false;
  bool mcpStdio = false;
  // Set when --benchmark (or, without any --benchmark, --test-kv8) is followed by a value.
  std::optional<BenchmarkOptions> benchmark;
  bool benchmarkIsKvParity = false;  // the found option was --test-kv8
  // The model id of the first --download-model: the next argument unless it is missing or
  // begins with "-", then "korv-omega-lite".
  std::optional<std::string> downloadModelId;

  // Live and file options, last occurrence winning.
  std::string source = "both";
  std::string modelChoice;         // --model-choice, alias --model-tier
  std::string language = "ko,en";  // --language, alias --lang
  std::string targetLang = "none";
  bool localOnly = true;            // --local-only / --allow-network
  bool kvInt8 = false;              // --kv-int8 / --kv-fp16
  std::vector<int32_t> targetPids;  // --pids, only 1..2147483647
  std::optional<std::string> outPath;
  bool noSave = false;
  std::optional<std::string> mediaPath;  // --transcribe-file
  std::string fileTranslate = "off";     // --translate
  int32_t maxChars = 34;                 // --max-chars

  bool operator==(const VoiceEngineOptions&) const = default;

  static constexpr int32_t kDefaultMaxChars = 34;
  static constexpr std::string_view kDefaultDownloadModel = "korv-omega-lite";
};

// Parses the arguments without the program path.
VoiceEngineOptions parseVoiceEngineOptions(const std::vector<std::string>& args);

// The first matching mode: configuration writer, tool server, benchmarks, model download,
// file run (non-empty media path), else live.
VoiceEngineMode selectVoiceEngineMode(const VoiceEngineOptions& options);

// A --pids value: split at ",", pieces trimmed of white space, read as decimal integers; empty
// pieces, non-integers and values outside 1..2147483647 are dropped.
std::vector<int32_t> parsePidList(std::string_view value);

// A decimal integer with an optional sign and nothing else; nothing on overflow.
std::optional<int64_t> parseDecimalInteger(std::string_view text);

}  // namespace viza
