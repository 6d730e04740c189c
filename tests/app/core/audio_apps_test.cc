/*
 * Covers the audio-application list from raw text to finished order. The capture tool's JSON is
 * parsed strictly, and the blocking listing turns to a looser comma-separated format when the tool
 * fails or its output is rejected. Accepted tool entries are then filtered, ranked and sorted. The
 * listing tests use shell scripts in a temporary home as the tool, chosen through an environment
 * variable, and the last test fixes where the tool is looked for.
 */
#include "app/core/audio_apps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/core/temp_home.h"

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;

std::vector<std::string> names_of(const std::vector<AudioAppInfo>& apps) {
  std::vector<std::string> names;
  for (const auto& app : apps) names.push_back(app.name);
  return names;
}

// Rank is compared before name: "Search" comes ahead of "Notes" although N sorts before S.
// Duplicates are removed only between neighbours after sorting, so two entries with pid 3 both
// stay when pid 4 lands between them. Names compare by bytes, which puts "B" before "a".
TEST(AudioAppOrder, FiltersRanksSortsAndDedups) {
  struct Case {
    const char* name;
    std::vector<AudioAppInfo> input;
    std::vector<AudioAppInfo> expected;
  };
  const std::vector<Case> cases = {
      {"ranks then names",
       {{1, "Discord", ""},
        {2, "zoom.us", ""},
        {3, "Safari", ""},
        {4, "Notes", ""},
        {5, "Search", ""}},
       {{1, "Discord", ""},
        {2, "zoom.us", ""},
        {3, "Safari", ""},
        {5, "Search", ""},
        {4, "Notes", ""}}},
      {"bundle id ranks meeting",
       {{7, "Notes", ""}, {8, "Chat", "com.hnc.Discord"}},
       {{8, "Chat", "com.hnc.Discord"}, {7, "Notes", ""}}},
      {"bad pid and blank name dropped",
       {{0, "Zero", ""}, {-5, "Negative", ""}, {9, "   ", ""}, {10, "Kept", ""}},
       {{10, "Kept", ""}}},
      {"adjacent same pid collapse to the first",
       {{3, "App", "a"}, {3, "App", "b"}},
       {{3, "App", "a"}}},
      {"same pid apart both stay",
       {{3, "Zoom", ""}, {4, "Middle", ""}, {3, "Other", ""}},
       {{3, "Zoom", ""}, {4, "Middle", ""}, {3, "Other", ""}}},
      {"byte order: upper case and prefixes first",
       {{1, "ab", ""}, {2, "a", ""}, {3, "B", ""}},
       {{3, "B", ""}, {2, "a", ""}, {1, "ab", ""}}},
      {"ASCII-only lowering",
       {{1, "ZOOM", ""}, {2, "Ａrc", ""}},
       {{1, "ZOOM", ""}, {2, "Ａrc", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sorting works in place, so each case is copied first.
    auto apps = c.input;
    sort_and_dedup_audio_apps(apps);
    EXPECT_EQ(apps, c.expected) << ::testing::PrintToString(names_of(apps));
  }
}

// No value means the output was rejected, while an empty vector is a valid answer with no
// applications. One bad element rejects the whole array. 2147483648 is 2^31, one more than a
// signed 32-bit pid can hold.
TEST(AudioAppToolOutput, AcceptsOnlyWellFormedArrays) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::vector<AudioAppInfo>> expected;
  };
  const std::vector<Case> cases = {
      {"empty array", " []\n", std::vector<AudioAppInfo>{}},
      {"bundle optional, extras ignored",
       R"([{"pid": 5, "name": "paplay", "x": 1}, {"pid": 6, "name": "N", "bundle_id": "b"}])",
       std::vector<AudioAppInfo>{{5, "paplay", ""}, {6, "N", "b"}}},
      {"missing name", R"([{"pid": 5}])", std::nullopt},
      {"null bundle", R"([{"pid": 5, "name": "a", "bundle_id": null}])", std::nullopt},
      {"float pid", R"([{"pid": 5.0, "name": "a"}])", std::nullopt},
      {"pid beyond 32 bits", R"([{"pid": 2147483648, "name": "a"}])", std::nullopt},
      {"repeated key", R"([{"pid": 5, "pid": 6, "name": "a"}])", std::nullopt},
      {"not an array", R"({"pid": 5, "name": "a"})", std::nullopt},
      {"element not an object", "[1]", std::nullopt},
      {"not UTF-8", "[{\"pid\": 5, \"name\": \"\xff\"}]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_list_apps_json(c.output), c.expected);
  }
}

// The pieces are split into three equal runs of pids, names and bundle ids. Six pieces make two
// entries, the first from pieces 0, 2 and 4; four or five do not divide by three and give nothing.
// A bad pid drops just its own entry, so the fifteen-piece case keeps only 7, E, e. Negative pids
// pass here, and own names are matched with their exact case.
TEST(AudioAppFallbackOutput, SplitsThreeLists) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<AudioAppInfo> expected;
  };
  const std::vector<Case> cases = {
      {"two entries",
       "501, 733, Finder, zoom.us, com.apple.finder, us.zoom.xos\n",
       {{501, "Finder", "com.apple.finder"}, {733, "zoom.us", "us.zoom.xos"}}},
      {"four pieces", "1, 2, a, b", {}},
      {"five pieces", "1, 2, a, b, c", {}},
      {"bad pid", "x12, Notes, n", {}},
      {"missing value", "12, Notes, missing value", {{12, "Notes", ""}}},
      {"signs", "+7, -3, A, B, a, b", {{7, "A", "a"}, {-3, "B", "b"}}},
      {"two signs make no pid",
       "+-3, -+4, --5, ++6, 7, A, B, C, D, E, a, b, c, d, e",
       {{7, "E", "e"}}},
      {"own process skipped",
       "1, 2, 3, Zelo Viza, caption_studio, zelo viza, a, b, c",
       {{3, "zelo viza", "c"}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_osascript_app_list(c.output), c.expected);
  }
}

// A capture tool written at test time; no desktop, so the fallback lists nothing.
struct AudioAppListing : ::testing::Test {
  TempHome home;
  ScopedEnv no_display{"DISPLAY", std::nullopt};
  // Built from home, so home must be declared first.
  fs::path tool = home.home() / "loopback_capture";
  void write_tool(const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it can be run.
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    ::chmod(tool.c_str(), 0755);
  }
  std::vector<AudioAppInfo> list() {
    ScopedEnv tap("RECORDER_AUDIO_TAP", tool.string());
    return list_audio_apps_blocking(LocatorRoots{});
  }
};

// Since the fallback finds nothing here, an empty result shows that the tool's output was refused:
// a non-zero exit discards even well-formed JSON. Unlike the fallback parser, this path keeps the
// program's own names.
TEST_F(AudioAppListing, UsesTheToolsListSortedOrFallsBack) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"accepted and sorted",
       R"(echo '[{"pid": 9, "name": "Notes"}, {"pid": 8, "name": "Slack"}, {"pid": 0, "name": "x"}]')",
       {"Slack", "Notes"}},
      {"own names not filtered",
       R"(echo '[{"pid": 9, "name": "caption_studio"}]')",
       {"caption_studio"}},
      {"non-zero exit", R"(echo '[{"pid": 9, "name": "Notes"}]'; exit 3)", {}},
      {"rejected output", R"(echo '[{"pid": 9}]')", {}},
      {"checks its argument",
       R"([ "$1" = --list-apps ] && echo '[{"pid": 4, "name": "A"}]')",
       {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_tool(c.body);
    EXPECT_EQ(names_of(list()), c.names);
  }
}

TEST_F(AudioAppListing, HangingToolIsStoppedAtTheLimit) {
  // With exec the shell becomes the sleep itself, so stopping the tool's process leaves no child
  // behind.
  write_tool("exec sleep 60");
  EXPECT_TRUE(list().empty());
}

TEST_F(AudioAppListing, FindsTheToolInOrder) {
  const fs::path exe_dir = home.home() / "app" / "MacOS";
  fs::create_directories(exe_dir);
  fs::create_directories(home.home() / "app" / "Resources");
  fs::create_directories(home.home() / "dev" / "sub");
  const LocatorRoots roots{exe_dir.string(), (home.home() / "dev" / "sub").string()};
  ScopedEnv unset_tap("RECORDER_AUDIO_TAP", std::nullopt);
  EXPECT_EQ(resolve_audio_tap_bin(roots), std::nullopt);
  // Listed from the lowest priority to the highest: each file is created while the earlier ones
  // still exist and must win over them. The paths keep their ".." parts, because the result is
  // compared as text, not as a normalised path.
  std::vector<fs::path> made = {home.home() / "dev" / "sub" / "../loopback_capture",
                                exe_dir / "loopback_capture",
                                exe_dir / "../Resources/loopback_capture"};
  for (const auto& path : made) {
    std::ofstream(path) << "";
    EXPECT_EQ(resolve_audio_tap_bin(roots), path.string());
  }
  ScopedEnv tap("RECORDER_AUDIO_TAP", tool.string());
  // A set override that does not exist is passed over; one that exists wins.
  EXPECT_EQ(resolve_audio_tap_bin(roots), made.back().string());
  write_tool("true");
  EXPECT_EQ(resolve_audio_tap_bin(roots), tool.string());
}

}  // namespace
}  // namespace studio
