/*
 * Builds the list of recordings by scanning the sub-folders of one folder for transcription files.
 * Each line that parses gives a name and its reference words, and is kept when the matching sound
 * file lies in the same sub-folder and its duration can be read.
 */
#include "bench/live_soak/soak_playlist.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/support/audio_fixtures.h"
#include "tests/support/spoken_words.h"

namespace soak {
namespace {

namespace fs = std::filesystem;
constexpr const char* kDomain = "soak";
constexpr int kNoRecordings = -1;

bool isTranscription(const fs::path& file) {
  const std::string name = file.filename().string();
  return name == "transcription" || name.ends_with(".transcription");
}

}  // namespace

// The whole line has to match. The name may hold no slash, so it cannot lead out of its
// sub-folder, and the trailing blanks allowed include a carriage return that getline leaves. A
// line without spoken words is refused, as there would be nothing to compare with.
std::optional<TranscriptionEntry> parseTranscriptionLine(const std::string& line) {
  static const std::regex pattern(R"(^\s*<s>(.*)</s>\s*\(([^()/]+)\)\s*$)");
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) return std::nullopt;
  TranscriptionEntry entry{match[2].str(), test_support::spokenWords(match[1].str())};
  if (entry.words.empty()) return std::nullopt;
  return entry;
}

base::Result<std::vector<Recording>> findRecordings(const std::string& folder) {
  std::vector<fs::path> subFolders;
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields no entries and ends in the
  // "no transcribed recordings" failure below.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_directory(ec)) subFolders.push_back(entry.path());
  }
  // Directory iteration has no set order; sorting keeps the sub-folders in the same order from run
  // to run.
  std::sort(subFolders.begin(), subFolders.end());
  std::vector<Recording> found;
  for (const fs::path& sub : subFolders) {
    for (const auto& file : fs::directory_iterator(sub, ec)) {
      if (!isTranscription(file.path())) continue;
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        std::optional<TranscriptionEntry> entry = parseTranscriptionLine(line);
        if (!entry) continue;
        const fs::path wav = sub / (entry->name + ".wav");
        if (!fs::is_regular_file(wav, ec)) continue;
        base::Result<double> seconds = test_support::soundDuration(wav.string());
        // A missing sound file is merely skipped, but one whose duration cannot be read ends the
        // whole search with that error.
        if (!seconds) return std::unexpected(seconds.error());
        found.push_back({wav.string(), std::move(entry->words), *seconds});
      }
    }
  }
  if (found.empty()) {
    return base::fail(kDomain, kNoRecordings,
                      "no transcribed recordings under " + folder +
                          " (the pocketsphinx-testdata package installs them)");
  }
  return found;
}

}  // namespace soak
