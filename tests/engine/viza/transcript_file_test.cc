// The live transcript file: line format, creation and appends from several writers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/viza/transcript_file.h"

namespace viza {
namespace {

namespace fs = std::filesystem;

// Gives each test its own new folder under the system's temporary folder and deletes it with its
// contents afterwards.
class TranscriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "viza_transcript_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Splits at newlines and drops them. A last line without a newline still counts, and a file that
  // can't be opened gives an empty list.
  std::vector<std::string> lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path folder_;
};

TEST_F(TranscriptFile, LineCarriesLocalTimeLabelAndText) {
  // The line shows local time, so the zone is fixed to make the expected text the same on every
  // machine. tzset makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto when = std::chrono::system_clock::from_time_t(3600 * 13 + 60 * 5 + 9);
  EXPECT_EQ(transcriptLine(when, "시스템", "안녕하세요"), "[13:05:09] [시스템] 안녕하세요");
  // An empty text still leaves the space after the label.
  EXPECT_EQ(transcriptLine(std::chrono::system_clock::from_time_t(0), "마이크", ""),
            "[00:00:00] [마이크] ");
  unsetenv("TZ");
  tzset();
}

TEST_F(TranscriptFile, CreatesFoldersAndAnOwnerOnlyFileThenAppends) {
  const fs::path path = folder_ / "a/b/transcript.txt";
  ASSERT_TRUE(appendTranscriptLine(path.string(), "[00:00:01] [마이크] one").has_value());
  ASSERT_TRUE(appendTranscriptLine(path.string(), "[00:00:02] [시스템] two").has_value());
  EXPECT_EQ(lines(path),
            (std::vector<std::string>{"[00:00:01] [마이크] one", "[00:00:02] [시스템] two"}));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An existing file keeps what it held and its own mode.
  const fs::path existing = folder_ / "old.txt";
  std::ofstream(existing) << "kept\n";
  // 0640 differs from the 0600 of a newly created file, so an append that reset the mode would
  // show up below.
  fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(appendTranscriptLine(existing.string(), "new").has_value());
  EXPECT_EQ(lines(existing), (std::vector<std::string>{"kept", "new"}));
  ASSERT_EQ(stat(existing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(TranscriptFile, TwoWritersLoseNoLine) {
  const fs::path path = folder_ / "shared.txt";
  constexpr int kLinesEach = 500;
  // The path is captured by reference, which holds because both threads are joined before it goes
  // out of scope.
  auto writer = [&path](const std::string& label) {
    for (int i = 0; i < kLinesEach; ++i) {
      ASSERT_TRUE(appendTranscriptLine(path.string(), label + std::to_string(i)).has_value());
    }
  };
  std::thread first(writer, "first ");
  std::thread second(writer, "second ");
  first.join();
  second.join();
  const std::vector<std::string> written = lines(path);
  // The total shows lost lines. The distinct count shows repeated ones: labels and numbers make
  // all 1000 lines different.
  EXPECT_EQ(written.size(), 2u * kLinesEach);
  const std::set<std::string> distinct(written.begin(), written.end());
  EXPECT_EQ(distinct.size(), 2u * kLinesEach);
}

TEST_F(TranscriptFile, UnwritablePlaceIsAnError) {
  // A regular file can't serve as a parent folder, so creating the folders for "file/below.txt"
  // has to fail.
  std::ofstream(folder_ / "file") << "x";
  EXPECT_FALSE(appendTranscriptLine((folder_ / "file/below.txt").string(), "x").has_value());
  EXPECT_FALSE(appendTranscriptLine(folder_.string(), "x").has_value()) << "a folder";
}

}  // namespace
}  // namespace viza
