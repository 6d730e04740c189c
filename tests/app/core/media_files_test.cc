/*
 * Checks which paths count as media and what a drop of paths turns into. The name test judges the
 * path text alone, so its cases create no files. The drop tests build real files and folders under
 * a temporary home, pass paths as strings to collect_media_files and compare the whole returned
 * list, so order and duplicates count as much as membership.
 */
#include "app/core/media_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/core/temp_home.h"

namespace studio {
namespace {

namespace fs = std::filesystem;

TEST(MediaFiles, FilterTakesTheMediaExtensionsInAnyAsciiCase) {
  const std::vector<std::string> media = {
      "ts",  "mp4", "mov", "mkv", "m4v", "avi", "mp3",  "wav",  "m4a",  "aac",  "ogg",
      "caf", "wma", "mpg", "mts", "3gp", "aif", "webm", "flac", "opus", "mpeg", "aiff",
  };
  for (const std::string& extension : media) {
    std::string upper = extension;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = extension;
    // Only the first character changes, so "mp4" gives "Mp4", while "3gp" stays in lower case
    // because a digit has no case.
    mixed[0] = upper[0];
    for (const std::string& form : {extension, upper, mixed}) {
      EXPECT_TRUE(is_supported_media_file("/clips/take one." + form)) << form;
    }
  }
}

TEST(MediaFiles, FilterRefusesOtherNames) {
  struct Case {
    const char* path;
    const char* why;
  };
  // The extension is what follows the last dot of the final name. "/clips/mp4" has no dot, and
  // "/clips.mp4/" ends in an empty name, so neither has one.
  const std::vector<Case> cases = {
      {"/clips/notes.txt", "another type"},
      {"/clips/mp4", "no extension"},
      {"/clips/.mp4", "a hidden file's name is no extension"},
      {"/clips/movie.", "empty extension"},
      {"/clips/movie.mp4.part", "media type not last"},
      {"/clips/movie.mp44", "longer extension"},
      {"/clips/movie.m4", "shorter extension"},
      {"/clips/movie.mp\xff", "extension not UTF-8"},
      {"/clips/movie.MP\xc3\xb6", "non-ASCII letter"},
      {"/clips.mp4/", "a folder path"},
      {"", "empty path"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_supported_media_file(c.path)) << c.why;
  }
  // Dots in a folder name or earlier in the file name do not matter, nor does a stem outside
  // ASCII.
  EXPECT_TRUE(is_supported_media_file("/clips.d/archive.tar.mp4"));
  EXPECT_TRUE(is_supported_media_file("relative/영상.MKV"));
}

class MediaDrop : public ::testing::Test {
 protected:
  fs::path make(const std::string& relative) {
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the path is returned.
    std::ofstream(path) << "x";
    return path;
  }
  fs::path folder(const std::string& relative) {
    fs::create_directories(root() / relative);
    return root() / relative;
  }
  fs::path root() const { return home_.home(); }

  testing::TempHome home_;
};

TEST_F(MediaDrop, FolderGivesItsOwnMediaFilesSortedAndIsNotEntered) {
  make("drop/b.mp4");
  make("drop/a.MOV");
  make("drop/notes.txt");
  make("drop/inner/c.mp4");
  folder("drop/folder.mp4");  // a folder, whatever its name says
  const std::vector<fs::path> expected = {root() / "drop/a.MOV", root() / "drop/b.mp4"};
  // The result leaves out notes.txt, the nested c.mp4 and the folder named folder.mp4.
  EXPECT_EQ(collect_media_files({(root() / "drop").string()}), expected);
}

TEST_F(MediaDrop, PathsKeepTheirOrderAndOthersAreIgnored) {
  const fs::path single = make("z.wav");
  make("set/2.flac");
  make("set/1.ogg");
  const fs::path notes = make("notes.txt");
  struct Case {
    const char* name;
    std::vector<std::string> dropped;
    std::vector<fs::path> expected;
  };
  // Sorting applies inside one folder; the dropped paths themselves are not reordered, and a
  // repeated path gives a repeated entry.
  const std::vector<Case> cases = {
      {"file then folder",
       {single.string(), (root() / "set").string()},
       {single, root() / "set/1.ogg", root() / "set/2.flac"}},
      {"folder then file",
       {(root() / "set").string(), single.string()},
       {root() / "set/1.ogg", root() / "set/2.flac", single}},
      {"unsupported, missing and empty dropped",
       {notes.string(), (root() / "gone.mp4").string(), "", single.string()},
       {single}},
      {"only notes", {notes.string()}, {}},
      {"the same file twice", {single.string(), single.string()}, {single, single}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_media_files(c.dropped), c.expected) << c.name;
  }
}

TEST_F(MediaDrop, SortIsByPathBytes) {
  make("order/b.mp3");
  make("order/B.mp3");
  make("order/a10.mp3");
  make("order/a9.mp3");
  const fs::path dir = root() / "order";
  // Upper case sorts before lower case in ASCII, and "a10" comes before "a9" because '1' is less
  // than '9'; digits are not compared as numbers.
  const std::vector<fs::path> expected = {dir / "B.mp3", dir / "a10.mp3", dir / "a9.mp3",
                                          dir / "b.mp3"};
  EXPECT_EQ(collect_media_files({dir.string()}), expected);
}

}  // namespace
}  // namespace studio
