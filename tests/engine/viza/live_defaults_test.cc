/*
 * Checks the defaults of a live session: the language name made from a setting, the engine picked
 * by which model folders are complete, the transcript path and the dictation tool's path. The
 * first two work on plain strings and a callback. The path tests use real temporary folders in
 * place of the home or tool folder, because directory modes, blocked paths and execute bits are
 * part of the result. Start times are built from local calendar fields, so the expected file names
 * match the machine's own time zone.
 */
#include "engine/viza/live_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/viza/prompt_language.h"

namespace viza {
namespace {

namespace fs = std::filesystem;

// Owns a uniquely named folder and deletes it with all its content at the end of the scope, so
// tests do not see each other's files.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "live_defaults_XXXXXX").string();
    // mkdtemp overwrites the X characters in place, hence the mutable string. Its result points
    // into that string, so it is copied into path_ before the string goes away.
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Case and surrounding white space do not matter. An empty setting, a word for no limit or a list
// of several languages gives "auto", whereas a single unknown value such as "fr" or "en_us" falls
// back to "Korean".
TEST(ParseAllowedLangs, MapsEverySpelling) {
  // The literal with U+3000 is in two pieces because a hex escape takes every hex digit that
  // follows: written as one, the "e" of "en" would become part of the last escape.
  const std::pair<const char*, const char*> cases[] = {
      {"", "auto"},
      {"auto", "auto"},
      {"NONE", "auto"},
      {"all", "auto"},
      {"ko,en", "auto"},
      {"ja+zh", "auto"},
      {",", "auto"},
      {" KO ", "Korean"},
      {"korean", "Korean"},
      {"kr", "Korean"},
      {"Ko-KR", "Korean"},
      {"en", "English"},
      {"English", "English"},
      {"us", "English"},
      {"en-us", "English"},
      {"ja", "Japanese"},
      {"japanese", "Japanese"},
      {"jp", "Japanese"},
      {"ja-jp", "Japanese"},
      {"zh", "Chinese"},
      {"chinese", "Chinese"},
      {"cn", "Chinese"},
      {"zh-cn", "Chinese"},
      {"ZH-Hans", "Chinese"},
      {"fr", "Korean"},
      {"en_us", "Korean"},
      {"\t\n ja \r\n", "Japanese"},
      {"\xe3\x80\x80"
       "en\xc2\xa0",
       "English"},  // Unicode white space trimmed
      {"   ", "auto"},
  };
  for (const auto& [setting, expected] : cases) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(parseAllowedLangs(setting), expected);
  }
}

// A non-empty choice is returned as it stands, whether or not its folder is there. An empty one
// asks the callback about folders: korv-omega-zor-u6 wins over korv-omega, and korv-omega-lite is
// the answer when neither is complete. The folder korv-omega-zor-u6 yields the choice id zor-u6,
// so the two ids must not be mixed up.
TEST(ChooseLiveEngine, FollowsTheCompleteFolders) {
  struct EngineCase {
    const char* modelChoice;
    std::set<std::string> completeFolders;
    const char* expected;
  };
  const EngineCase cases[] = {
      {"", {}, "korv-omega-lite"},
      {"", {"korv-omega-lite"}, "korv-omega-lite"},
      {"", {"korv-omega"}, "korv-omega"},
      {"", {"korv-omega", "korv-omega-zor-u6"}, "zor-u6"},
      {"", {"zor-u6"}, "korv-omega-lite"},  // the folder id, not the choice id, counts
      {"apple-ane", {"korv-omega-zor-u6"}, "apple-ane"},
      {"anything", {}, "anything"},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string chosen = chooseLiveEngine(c.modelChoice, [&](std::string_view id) {
      return c.completeFolders.count(std::string(id)) > 0;
    });
    EXPECT_EQ(chosen, c.expected);
  }
  EXPECT_EQ(chooseLiveEngine("", noModelFolderComplete), "korv-omega-lite");
}

std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute,
                                                int second) {
  std::tm local{};
  // std::tm counts years from 1900 and months from zero, so March 2026 is stored as 126 and 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies; a fixed 0 could shift
  // summer times by an hour.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// Seconds are cut off, not rounded: 09:05:59 still gives 0905. Month, day and hour are padded to
// two digits.
TEST(LiveTranscriptPath, NamesTheFileAfterTheLocalStartMinute) {
  EXPECT_EQ(transcriptFileName(localTime(2026, 3, 7, 9, 5, 59)), "transcript_2026-03-07_0905.txt");
  EXPECT_EQ(transcriptFileName(localTime(1999, 12, 31, 23, 59, 0)),
            "transcript_1999-12-31_2359.txt");
}

TEST(LiveTranscriptPath, NoSaveWinsThenOutThenTheHomeFolder) {
  TempFolder home;
  const auto start = localTime(2026, 1, 2, 3, 4, 0);
  // An empty path stands for not saving, and it wins even though an output path is given too.
  EXPECT_EQ(liveTranscriptPath(true, std::string("/tmp/x.txt"), home.path().string(), start), "");
  EXPECT_EQ(liveTranscriptPath(false, std::string("rel/out.txt"), home.path().string(), start),
            "rel/out.txt");
  EXPECT_FALSE(fs::exists(home.path() / "Documents")) << "no folder made for --out or --no-save";

  // An empty output path counts as not given, so the path is derived from the home folder and the
  // missing folders are made.
  const std::string derived =
      liveTranscriptPath(false, std::string(""), home.path().string(), start);
  EXPECT_EQ(derived, (home.path() / "Documents/Quenda/transcript_2026-01-02_0304.txt").string());
  for (const char* made : {"Documents", "Documents/Quenda"}) {
    struct stat info {};
    ASSERT_EQ(stat((home.path() / made).c_str(), &info), 0) << made;
    // The mask drops the file type bits that st_mode also holds. Both new levels must be open to
    // their owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made << " holds recorded speech";
  }
  // By now the folders exist, and the answer must stay the same.
  EXPECT_EQ(liveTranscriptPath(false, std::nullopt, home.path().string(), start), derived);
}

TEST(LiveTranscriptPath, ExistingFolderKeepsItsModeAndAFailureIsIgnored) {
  TempFolder home;
  fs::create_directories(home.path() / "Documents");
  // Set explicitly because the mode from create_directories depends on the umask.
  chmod((home.path() / "Documents").c_str(), 0755);
  liveTranscriptPath(false, std::nullopt, home.path().string(), localTime(2026, 1, 1, 0, 0, 0));
  struct stat info {};
  ASSERT_EQ(stat((home.path() / "Documents").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // A file where the folder should be: the path is still derived.
  TempFolder blocked;
  // The temporary stream closes at the end of the statement, so the file is in place before the
  // call tries to make a folder there.
  std::ofstream(blocked.path() / "Documents") << "x";
  EXPECT_EQ(liveTranscriptPath(false, std::nullopt, blocked.path().string(),
                               localTime(2026, 1, 1, 0, 0, 0)),
            (blocked.path() / "Documents/Quenda/transcript_2026-01-01_0000.txt").string());
}

// Takes one path through four states: missing, a folder, a file without execute bits and an
// executable file. Just the last gives a path.
TEST(SystemDictationPath, OnlyAnExecutableRegularFile) {
  TempFolder folder;
  const fs::path tool = folder.path() / "system_dictation";
  EXPECT_EQ(systemDictationPath(folder.path().string()), std::nullopt) << "missing";

  // Folders usually carry execute bits too, so a check of those bits alone would accept this one.
  fs::create_directory(tool);
  EXPECT_EQ(systemDictationPath(folder.path().string()), std::nullopt) << "a folder";
  fs::remove(tool);

  std::ofstream(tool) << "#!/bin/sh\n";
  chmod(tool.c_str(), 0644);
  EXPECT_EQ(systemDictationPath(folder.path().string()), std::nullopt) << "not executable";
  chmod(tool.c_str(), 0755);
  EXPECT_EQ(systemDictationPath(folder.path().string()), tool.string());
}

}  // namespace
}  // namespace viza
