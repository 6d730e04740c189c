/*
 * Settles the live mode's engine name, transcript path and companion tool path from the caller's
 * arguments and the file system. No state is kept between calls, and only the default transcript
 * path creates anything on disk.
 */
#include "engine/viza/live_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

namespace viza {
namespace {

constexpr mode_t kOwnerOnlyFolder = 0700;
constexpr std::string_view kTranscriptFolder = "Documents/Quenda";

// mkdir -p with owner-only permissions for the folders it makes; existing folders keep theirs.
void makeFolders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const std::filesystem::path& part : folder) {
    built /= part;
    // A folder that already exists is passed over. Any other failure ends the walk, since the
    // deeper folders need this one.
    if (mkdir(built.c_str(), kOwnerOnlyFolder) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

bool noModelFolderComplete(std::string_view) {
  return false;
}

std::string chooseLiveEngine(std::string_view modelChoice, const ModelFolderLookup& isComplete) {
  // An explicit choice is returned without asking the lookup, so its model folder is not checked
  // here.
  if (!modelChoice.empty()) return std::string(modelChoice);
  if (isComplete("korv-omega-zor-u6")) return "zor-u6";
  if (isComplete("korv-omega")) return "korv-omega";
  return "korv-omega-lite";
}

std::string transcriptFileName(std::chrono::system_clock::time_point startTime) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(startTime);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 are written as 2025 and 03.
  return fmt::format("transcript_{:04}-{:02}-{:02}_{:02}{:02}.txt", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

std::string liveTranscriptPath(bool noSave, const std::optional<std::string>& outPath,
                               std::string_view homeDir,
                               std::chrono::system_clock::time_point startTime) {
  // Both early returns come before makeFolders, so the default folder is not created when it will
  // not be used.
  if (noSave) return "";
  if (outPath && !outPath->empty()) return *outPath;
  const std::filesystem::path folder = std::filesystem::path(homeDir) / kTranscriptFolder;
  makeFolders(folder);
  return (folder / transcriptFileName(startTime)).string();
}

std::optional<std::string> systemDictationPath(std::string_view exeDir) {
  const std::string path = (std::filesystem::path(exeDir) / "system_dictation").string();
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file qualifies. The type test is needed
  // because a folder can also pass the X_OK check below.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

}  // namespace viza
