// live_soak: runs the live session on real audio for a while (ten minutes unless told) and
// reports its memory, left-over processes, idle CPU, the lag of its finished lines in the first
// and the last minute, and any line made up during silence.
//
//   live_soak [--seconds N] [--silence S] [--recordings FOLDER] [--programs FOLDER]
//             [--events FILE]
//
// --events writes every event of the session with the second of the run it arrived at, and
// the played utterances, one JSON object a line, for a closer look.
// Exit status: 0 when every bound holds, 2 when one does not, 1 when the run could not be made.
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench/live_soak/soak_playlist.h"
#include "bench/live_soak/soak_report.h"
#include "bench/live_soak/soak_run.h"

namespace {

constexpr int kBoundFailed = 2;
constexpr int kCannotRun = 1;
constexpr const char* kDefaultRecordings = "/usr/share/pocketsphinx/test/data";
constexpr double kMinSeconds = 30;
constexpr double kMaxSeconds = 24 * 3600;
constexpr double kMaxSilenceSec = 600;
constexpr const char* kUsage =
    "usage: live_soak [--seconds N] [--silence S] [--recordings FOLDER] [--programs FOLDER] "
    "[--events FILE]\n";

std::optional<double> numberIn(const std::string& text, double low, double high) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// The folder this program runs from: the build puts the session's programs there too.
std::string ownFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

struct Arguments {
  soak::SoakOptions options;
  std::string eventsFile;
};

std::optional<Arguments> parse(const std::vector<std::string>& args) {
  Arguments parsed;
  soak::SoakOptions& options = parsed.options;
  options.programs = ownFolder();
  options.recordings = kDefaultRecordings;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& value = args[i + 1];
    if (args[i] == "--seconds") {
      const std::optional<double> n = numberIn(value, kMinSeconds, kMaxSeconds);
      if (!n) return std::nullopt;
      options.seconds = *n;
    } else if (args[i] == "--silence") {
      const std::optional<double> n = numberIn(value, 0, kMaxSilenceSec);
      if (!n) return std::nullopt;
      options.silenceSec = *n;
    } else if (args[i] == "--recordings") {
      options.recordings = value;
    } else if (args[i] == "--programs") {
      options.programs = value;
    } else if (args[i] == "--events") {
      parsed.eventsFile = value;
    } else {
      return std::nullopt;
    }
  }
  return parsed;
}

bool writeEvents(const soak::SoakRecord& record, const std::string& path) {
  std::ofstream out(path);
  for (const soak::PlayedUtterance& u : record.played) {
    out << nlohmann::json{{"played", {{"start", u.startSec}, {"end", u.endSec}}}}.dump() << "\n";
  }
  for (const test_support::TimedEvent& e : record.events) {
    out << nlohmann::json{{"at", soak::secondsSince(record.start, e.arrived)}, {"event", e.event}}
               .dump()
        << "\n";
  }
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!arguments) {
    std::cerr << kUsage;
    return kCannotRun;
  }
  const soak::SoakOptions* options = &arguments->options;
  base::Result<std::vector<soak::Recording>> recordings = soak::findRecordings(options->recordings);
  if (!recordings) {
    std::cerr << "live_soak: " << recordings.error().describe() << "\n";
    return kCannotRun;
  }
  std::cerr << "live_soak: " << recordings->size() << " recordings, running for "
            << options->seconds << " s\n";
  base::Result<soak::SoakRecord> record =
      soak::runSoak(*recordings, *options, base::SystemClock::instance());
  if (!record) {
    std::cerr << "live_soak: " << record.error().describe() << "\n";
    return kCannotRun;
  }
  const bool held = soak::writeReport(*options, *record, std::cout);
  if (!arguments->eventsFile.empty() && !writeEvents(*record, arguments->eventsFile)) {
    std::cerr << "live_soak: cannot write " << arguments->eventsFile << "\n";
  }
  if (!record->stoppedInTime || !record->status.success()) {
    std::cerr << "live_soak: the session's standard error:\n" << record->errors;
  }
  return held ? 0 : kBoundFailed;
}
