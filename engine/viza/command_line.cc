/*
 * Turns the argument list into one options record and picks the run mode from it. Mode options are
 * found by searching the whole list, even where the match is another option's value. The remaining
 * options are read left to right, each value option consuming the argument after it. The two ways
 * of reading do not affect each other, so one --lang can set both the benchmark's language and the
 * live one. selectVoiceEngineMode then settles competing modes by a fixed priority, not by
 * position.
 */
#include "engine/viza/command_line.h"

#include <charconv>
#include <limits>

#include "base/unicode.h"

namespace viza {
namespace {

using Args = std::vector<std::string>;

constexpr int64_t kLargestPid = std::numeric_limits<int32_t>::max();

// The argument after the first occurrence of `option`, when there is one.
std::optional<std::string> valueAfterFirst(const Args& args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<size_t> firstIndexOf(const Args& args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) return i;
  }
  return std::nullopt;
}

bool contains(const Args& args, std::string_view option) {
  return firstIndexOf(args, option).has_value();
}

// --test-kv8 is looked up only when --benchmark is absent. "--test-kv8 a.wav --benchmark"
// therefore selects no benchmark: the --benchmark found has nothing after it.
std::optional<BenchmarkOptions> parseBenchmark(const Args& args, bool* isKvParity) {
  std::string_view option = "--benchmark";
  std::optional<size_t> at = firstIndexOf(args, option);
  if (!at) {
    option = "--test-kv8";
    at = firstIndexOf(args, option);
  }
  *isKvParity = at && option == "--test-kv8";
  // Absent, or last with no media path: the arguments go on as if it were not there.
  if (!at || *at + 1 >= args.size()) return std::nullopt;

  BenchmarkOptions benchmark;
  // Taken as it is, even when it begins with "-".
  benchmark.mediaPath = args[*at + 1];
  if (std::optional<std::string> choice = valueAfterFirst(args, "--model-choice")) {
    benchmark.engineChoice = *choice;
  }
  // --lang wins over --language only by being present, not by position.
  const std::string_view languageOption = contains(args, "--lang") ? "--lang" : "--language";
  // A --lang at the very end has no value, so the default stays even if --language was given.
  if (std::optional<std::string> language = valueAfterFirst(args, languageOption)) {
    benchmark.language = *language;
  }
  benchmark.kvInt8 = contains(args, "--kv-int8");
  return benchmark;
}

std::string downloadModelId(const Args& args, size_t at) {
  // A following option is not taken as the id: "--download-model --no-save" gives the default
  // model, and --no-save still applies in the main loop.
  if (at + 1 < args.size() && !args[at + 1].starts_with("-")) return args[at + 1];
  return std::string(VoiceEngineOptions::kDefaultDownloadModel);
}

// Options that take a value, and where the value goes.
std::string* valueTarget(VoiceEngineOptions& options, std::string_view option) {
  if (option == "--source") return &options.source;
  if (option == "--model-choice" || option == "--model-tier") return &options.modelChoice;
  if (option == "--language" || option == "--lang") return &options.language;
  if (option == "--target-lang") return &options.targetLang;
  if (option == "--translate") return &options.fileTranslate;
  return nullptr;
}

// Must cover each option applyValue handles: one left out would go to applyFlag, and its value
// would be read as an argument of its own.
bool takesValue(std::string_view option) {
  return option == "--source" || option == "--model-choice" || option == "--model-tier" ||
         option == "--language" || option == "--lang" || option == "--target-lang" ||
         option == "--translate" || option == "--pids" || option == "--out" ||
         option == "--transcribe-file" || option == "--max-chars";
}

void applyValue(VoiceEngineOptions& options, std::string_view option, const std::string& value) {
  if (std::string* target = valueTarget(options, option)) {
    *target = value;
  } else if (option == "--pids") {
    // Replaces the list of an earlier --pids; the two are not merged.
    options.targetPids = parsePidList(value);
  } else if (option == "--out") {
    options.outPath = value;
  } else if (option == "--transcribe-file") {
    options.mediaPath = value;
  } else if (option == "--max-chars") {
    const std::optional<int64_t> number = parseDecimalInteger(value);
    // Checked in 64 bits before narrowing, so 3000000000 falls back to the default instead of
    // wrapping.
    const bool fits = number && *number >= std::numeric_limits<int32_t>::min() &&
                      *number <= std::numeric_limits<int32_t>::max();
    options.maxChars = fits ? static_cast<int32_t>(*number) : VoiceEngineOptions::kDefaultMaxChars;
  }
}

void applyFlag(VoiceEngineOptions& options, std::string_view option) {
  if (option == "--local-only") options.localOnly = true;
  if (option == "--allow-network") options.localOnly = false;
  if (option == "--kv-fp16") options.kvInt8 = false;
  if (option == "--kv-int8") options.kvInt8 = true;
  if (option == "--no-save") options.noSave = true;
}

}  // namespace

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
  // std::from_chars accepts "-" but not "+", so the plus is removed here; without the second test
  // "+-5" would be read as -5.
  if (text.starts_with("+")) {
    text.remove_prefix(1);
    if (text.starts_with("-")) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result parsed = std::from_chars(text.data(), end, value, 10);
  // Stopping short of the end means trailing characters, as in "12a"; overflow is reported through
  // ec.
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return value;
}

// "12, x,,0,77" gives {12, 77}. Order and duplicates are kept.
std::vector<int32_t> parsePidList(std::string_view value) {
  std::vector<int32_t> pids;
  while (true) {
    const size_t comma = value.find(',');
    const std::string piece = base::trim_white_space(value.substr(0, comma));
    if (!piece.empty()) {
      const std::optional<int64_t> pid = parseDecimalInteger(piece);
      if (pid && *pid >= 1 && *pid <= kLargestPid) pids.push_back(static_cast<int32_t>(*pid));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pids;
}

VoiceEngineOptions parseVoiceEngineOptions(const Args& args) {
  VoiceEngineOptions options;
  options.mcpInstallConfig = contains(args, "--mcp-install-config");
  options.mcpStdio = contains(args, "--mcp-stdio");
  options.benchmark = parseBenchmark(args, &options.benchmarkIsKvParity);
  if (std::optional<size_t> at = firstIndexOf(args, "--download-model")) {
    options.downloadModelId = downloadModelId(args, *at);
  }

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (takesValue(option)) {
      if (i + 1 >= args.size()) break;  // nothing after it: ignored
      // The value is taken whatever it looks like: "--source --no-save" sets source to "--no-save"
      // and leaves noSave false.
      applyValue(options, option, args[i + 1]);
      ++i;
    } else {
      applyFlag(options, option);
    }
  }
  return options;
}

VoiceEngineMode selectVoiceEngineMode(const VoiceEngineOptions& options) {
  if (options.mcpInstallConfig) return VoiceEngineMode::installConfig;
  if (options.mcpStdio) return VoiceEngineMode::toolServer;
  if (options.benchmark) {
    return options.benchmarkIsKvParity ? VoiceEngineMode::kvParity : VoiceEngineMode::benchmark;
  }
  if (options.downloadModelId) return VoiceEngineMode::downloadModel;
  // An empty path counts as no file and leads to the live mode.
  if (options.mediaPath && !options.mediaPath->empty()) return VoiceEngineMode::transcribeFile;
  return VoiceEngineMode::live;
}

}  // namespace viza
