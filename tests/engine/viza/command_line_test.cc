/*
 * Checks how a list of command line arguments becomes a VoiceEngineOptions value and which mode
 * that value then selects. The main table pairs each argument list with an edit to a
 * default-constructed options object; the test applies the edit, parses the arguments, compares
 * the two objects and passes the parsed one to selectVoiceEngineMode. Two smaller tables probe
 * number reading at its limits, one through parsePidList directly and one through a full parse of
 * --max-chars. The rows share no changing state, so their order does not matter.
 */
#include "engine/viza/command_line.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace viza {
namespace {

using Args = std::vector<std::string>;
using Edit = std::function<void(VoiceEngineOptions&)>;

// One row of the main table. Because the expectation is an edit and not a full object, a row names
// just the fields its arguments change, and a field changed by accident still fails the
// comparison.
struct CommandLineCase {
  const char* name;
  Args args;
  Edit expected;  // applied to the defaults
  VoiceEngineMode mode;
};

// Text for failure messages only; the test compares the objects themselves. An absent optional
// string prints as "-", and so does an outPath that really is "-", so two unequal objects can look
// alike in such a field.
std::string describe(const VoiceEngineOptions& o) {
  std::string benchmark = "-";
  if (o.benchmark) {
    // Doubled braces are fmt's escape for a literal one, so the text reads like {a.wav zor-u6 ko
    // false}.
    benchmark = fmt::format("{{{} {} {} {}}}", o.benchmark->mediaPath, o.benchmark->engineChoice,
                            o.benchmark->language, o.benchmark->kvInt8);
  }
  return fmt::format(
      "install={} stdio={} bench={} kvParity={} download={} source={} model={} lang={} "
      "target={} localOnly={} kvInt8={} pids={} out={} noSave={} media={} translate={} "
      "maxChars={}",
      o.mcpInstallConfig, o.mcpStdio, benchmark, o.benchmarkIsKvParity,
      o.downloadModelId.value_or("-"), o.source, o.modelChoice, o.language, o.targetLang,
      o.localOnly, o.kvInt8, o.targetPids, o.outPath.value_or("-"), o.noSave,
      o.mediaPath.value_or("-"), o.fileTranslate, o.maxChars);
}

// A do-nothing edit for rows that expect plain defaults; an empty std::function would throw when
// called. It has to stay above kCases, which copies it while both are initialized in order of
// definition.
const Edit kDefaults = [](VoiceEngineOptions&) {};

// Repeated value options follow the last occurrence, but --download-model follows the first. Rows
// that combine modes pin down the precedence: installConfig before toolServer, toolServer before
// downloadModel, benchmark before downloadModel, and downloadModel before transcribeFile.
const CommandLineCase kCases[] = {
    {"no arguments", {}, kDefaults, VoiceEngineMode::live},
    {"every value option",
     {"--source", "mic", "--model-choice", "zor-u6", "--language", "ja", "--target-lang", "en",
      "--pids", "7", "--out", "/tmp/t.txt", "--translate", "zh", "--max-chars", "20"},
     [](VoiceEngineOptions& o) {
       o.source = "mic";
       o.modelChoice = "zor-u6";
       o.language = "ja";
       o.targetLang = "en";
       o.targetPids = {7};
       o.outPath = "/tmp/t.txt";
       o.fileTranslate = "zh";
       o.maxChars = 20;
     },
     VoiceEngineMode::live},
    {"aliases",
     {"--model-tier", "lite", "--lang", "en"},
     [](VoiceEngineOptions& o) {
       o.modelChoice = "lite";
       o.language = "en";
     },
     VoiceEngineMode::live},
    {"alias and name share one value, last wins",
     {"--model-choice", "a", "--model-tier", "b", "--lang", "ja", "--language", "zh"},
     [](VoiceEngineOptions& o) {
       o.modelChoice = "b";
       o.language = "zh";
     },
     VoiceEngineMode::live},
    {"later occurrence wins",
     {"--source", "mic", "--source", "system", "--out", "a", "--out", "b"},
     [](VoiceEngineOptions& o) {
       o.source = "system";
       o.outPath = "b";
     },
     VoiceEngineMode::live},
    {"network and cache flags: last one decides",
     {"--allow-network", "--local-only", "--kv-int8", "--kv-fp16", "--allow-network", "--kv-int8"},
     [](VoiceEngineOptions& o) {
       // Each pair of opposite flags writes one field: allow, local, allow ends at false, and
       // int8, fp16, int8 ends at true.
       o.localOnly = false;
       o.kvInt8 = true;
     },
     VoiceEngineMode::live},
    {"value taken even when it begins with a dash",
     {"--source", "--no-save", "--out", "-"},
     [](VoiceEngineOptions& o) {
       // --no-save is consumed here as the value of --source, so noSave keeps its default.
       o.source = "--no-save";
       o.outPath = "-";
     },
     VoiceEngineMode::live},
    {"missing value at the end is ignored",
     {"--source", "mic", "--source"},
     [](VoiceEngineOptions& o) { o.source = "mic"; },
     VoiceEngineMode::live},
    {"each value option alone at the end", {"--out"}, kDefaults, VoiceEngineMode::live},
    {"--pids alone at the end", {"--pids"}, kDefaults, VoiceEngineMode::live},
    {"--max-chars alone at the end", {"--max-chars"}, kDefaults, VoiceEngineMode::live},
    {"unknown arguments and case-different options skipped",
     {"stray", "--SOURCE", "mic", "--source=mic", "-source", "x"},
     kDefaults,
     VoiceEngineMode::live},
    {"pids pieces: bad ones dropped",
     {"--pids", " 12,x,-3,,40"},
     [](VoiceEngineOptions& o) {
       // " 12" loses its space and 40 is taken as it stands; x is no number, -3 is not positive,
       // and the piece between the two adjacent commas is empty.
       o.targetPids = {12, 40};
     },
     VoiceEngineMode::live},
    {"pids replace an earlier list",
     {"--pids", "1,2", "--pids", "3"},
     [](VoiceEngineOptions& o) { o.targetPids = {3}; },
     VoiceEngineMode::live},
    {"pids empty value clears the list",
     {"--pids", "1", "--pids", ""},
     kDefaults,
     VoiceEngineMode::live},
    {"max-chars not a number", {"--max-chars", "many"}, kDefaults, VoiceEngineMode::live},
    {"max-chars with trailing text", {"--max-chars", "12px"}, kDefaults, VoiceEngineMode::live},
    {"max-chars past 32 bits", {"--max-chars", "4294967296"}, kDefaults, VoiceEngineMode::live},
    {"no-save beside out",
     {"--no-save", "--out", "/tmp/x.txt"},
     [](VoiceEngineOptions& o) {
       o.noSave = true;
       o.outPath = "/tmp/x.txt";
     },
     VoiceEngineMode::live},
    {"transcribe-file with a value",
     {"--transcribe-file", "talk.mp4", "--translate", "en"},
     [](VoiceEngineOptions& o) {
       o.mediaPath = "talk.mp4";
       o.fileTranslate = "en";
     },
     VoiceEngineMode::transcribeFile},
    {"transcribe-file empty starts live",
     {"--transcribe-file", ""},
     [](VoiceEngineOptions& o) { o.mediaPath = ""; },
     VoiceEngineMode::live},
    {"transcribe-file last starts live", {"--transcribe-file"}, kDefaults, VoiceEngineMode::live},
    {"download-model with an id",
     {"--download-model", "zor-u6"},
     [](VoiceEngineOptions& o) { o.downloadModelId = "zor-u6"; },
     VoiceEngineMode::downloadModel},
    {"download-model last",
     {"--source", "mic", "--download-model"},
     [](VoiceEngineOptions& o) {
       o.source = "mic";
       // With nothing after the option a fixed id is filled in, unlike --source or --out, which
       // are ignored when their value is missing.
       o.downloadModelId = "korv-omega-lite";
     },
     VoiceEngineMode::downloadModel},
    {"download-model followed by an option",
     {"--download-model", "--source", "mic"},
     [](VoiceEngineOptions& o) {
       // The next argument is an option, so it is not taken as the id; it is still parsed in its
       // own right and sets source.
       o.downloadModelId = "korv-omega-lite";
       o.source = "mic";
     },
     VoiceEngineMode::downloadModel},
    {"first download-model counts",
     {"--download-model", "fa", "--download-model", "fa-tiny"},
     [](VoiceEngineOptions& o) { o.downloadModelId = "fa"; },
     VoiceEngineMode::downloadModel},
    {"download-model wins over transcribe-file",
     {"--transcribe-file", "a.wav", "--download-model", "fa"},
     [](VoiceEngineOptions& o) {
       o.mediaPath = "a.wav";
       o.downloadModelId = "fa";
     },
     VoiceEngineMode::downloadModel},
    {"install-config with mcp-stdio only writes configurations",
     {"--mcp-stdio", "--mcp-install-config"},
     [](VoiceEngineOptions& o) {
       // Both flags are recorded by the parser; choosing between them is left to
       // selectVoiceEngineMode.
       o.mcpStdio = true;
       o.mcpInstallConfig = true;
     },
     VoiceEngineMode::installConfig},
    {"mcp-stdio anywhere",
     {"--source", "mic", "--mcp-stdio", "--download-model"},
     [](VoiceEngineOptions& o) {
       o.mcpStdio = true;
       o.source = "mic";
       o.downloadModelId = "korv-omega-lite";
     },
     VoiceEngineMode::toolServer},
    {"benchmark with its own readings",
     {"--benchmark", "a.wav", "--model-choice", "korv-omega", "--kv-int8", "--language", "ja"},
     [](VoiceEngineOptions& o) {
       // The benchmark carries its own model, language and cache choice, while the same arguments
       // also set the general fields below. The two readings can differ, as the --model-tier row
       // shows.
       o.benchmark = BenchmarkOptions{"a.wav", "korv-omega", "ja", true};
       o.modelChoice = "korv-omega";
       o.kvInt8 = true;
       o.language = "ja";
     },
     VoiceEngineMode::benchmark},
    {"benchmark: --lang present beats an earlier --language",
     {"--language", "ja", "--benchmark", "a.wav", "--lang", "zh"},
     [](VoiceEngineOptions& o) {
       o.benchmark = BenchmarkOptions{"a.wav", "zor-u6", "zh", false};
       o.language = "zh";
     },
     VoiceEngineMode::benchmark},
    {"benchmark: --lang last gives ko, --model-tier not read",
     {"--benchmark", "a.wav", "--model-tier", "x", "--lang"},
     [](VoiceEngineOptions& o) {
       // --model-tier changes modelChoice but not the benchmark's engine, which stays at zor-u6.
       // The trailing --lang has no value, so the benchmark gets ko and the general language is
       // left alone.
       o.benchmark = BenchmarkOptions{"a.wav", "zor-u6", "ko", false};
       o.modelChoice = "x";
     },
     VoiceEngineMode::benchmark},
    {"benchmark last is as if absent",
     {"--source", "system", "--benchmark"},
     [](VoiceEngineOptions& o) { o.source = "system"; },
     VoiceEngineMode::live},
    {"benchmark last hides test-kv8",
     {"--test-kv8", "a.wav", "--benchmark"},
     kDefaults,
     VoiceEngineMode::live},
    {"test-kv8 without benchmark",
     {"--test-kv8", "b.wav"},
     [](VoiceEngineOptions& o) {
       o.benchmark = BenchmarkOptions{"b.wav", "zor-u6", "ko", false};
       // Both forms fill the same benchmark field; this flag is what separates kvParity from
       // benchmark.
       o.benchmarkIsKvParity = true;
     },
     VoiceEngineMode::kvParity},
    {"benchmark before download",
     {"--download-model", "fa", "--benchmark", "c.wav"},
     [](VoiceEngineOptions& o) {
       o.downloadModelId = "fa";
       o.benchmark = BenchmarkOptions{"c.wav", "zor-u6", "ko", false};
     },
     VoiceEngineMode::benchmark},
};

TEST(CommandLine, TableOfArgumentLists) {
  for (const CommandLineCase& c : kCases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.name, c.args));
    VoiceEngineOptions expected;
    c.expected(expected);
    const VoiceEngineOptions parsed = parseVoiceEngineOptions(c.args);
    EXPECT_EQ(parsed, expected) << "parsed:   " << describe(parsed)
                                << "\nexpected: " << describe(expected);
    EXPECT_EQ(selectVoiceEngineMode(parsed), c.mode);
  }
}

TEST(CommandLine, PidPiecesAroundTheLimits) {
  struct PidCase {
    const char* value;
    std::vector<int32_t> expected;
  };
  // Positive 32-bit values are kept in input order, duplicates included. Zero, negatives,
  // fractions, exponents, hex and numbers above 2147483647 drop only their own piece, so
  // "1.5,2e3,0x10,8" still yields 8.
  const PidCase cases[] = {
      {" 12,x,-3,,40", {12, 40}},
      {"0,1", {1}},
      {"2147483647,2147483648", {2147483647}},
      {"-2147483648,99999999999999999999", {}},
      {"+5, 6 ,\t7\n", {5, 6, 7}},
      {"1.5,2e3,0x10,8", {8}},
      {",,,", {}},
      {"", {}},
      {"\u00a09\u3000", {9}},  // Unicode white space trimmed
      {"3,3", {3, 3}},
      {"+-4,--4,+", {}},
  };
  for (const PidCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parsePidList(c.value), c.expected);
  }
}

TEST(CommandLine, MaxCharsKeepsEveryThirtyTwoBitInteger) {
  // Negative values are accepted, and a failed reading leaves maxChars at its default of 34.
  // 2147483648 is one more than an int32_t can hold and has to fall back, not wrap. Unlike a pid
  // piece, " 12" is refused because of its space.
  const std::pair<const char*, int32_t> cases[] = {
      {"1", 1},           {"-7", -7},          {"2147483647", 2147483647},
      {"2147483648", 34}, {"-2147483649", 34}, {" 12", 34},
      {"", 34},           {"1e2", 34},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parseVoiceEngineOptions({"--max-chars", value}).maxChars, expected);
  }
}

}  // namespace
}  // namespace viza
