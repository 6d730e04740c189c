/*
 * Checks the building blocks of the capture tool without a sound server: command line parsing, the
 * search for ancestors in the process table, the application list, the choice of streams and the
 * mixing. Process data comes from a made-up folder tree or from this test process itself, and
 * stream descriptions are built by input(). The mixer tests drive one StreamMixer by hand, with
 * push() as the arriving audio and mixed() as the reader. The order of those calls matters,
 * because what a source has gathered carries over from one call to the next.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/loopback_capture/app_list.h"
#include "tools/loopback_capture/arguments.h"
#include "tools/loopback_capture/capture_follower.h"
#include "tools/loopback_capture/process_tree.h"
#include "tools/loopback_capture/stream_mixer.h"

namespace loopback {
namespace {

namespace fs = std::filesystem;

TEST(Arguments, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::vector<int32_t> pids;
  };
  // 2147483647 is the largest int32_t and must still pass. The lists are compared in order, so
  // {2147483647, 1} also shows that the pids are not sorted.
  const Case cases[] = {{{}, Mode::kCaptureAll, {}},
                        {{"--list-apps"}, Mode::kListApps, {}},
                        {{"--pids", "123"}, Mode::kCapturePids, {123}},
                        {{"--pids", "123,456"}, Mode::kCapturePids, {123, 456}},
                        {{"--pids", "2147483647,1"}, Mode::kCapturePids, {2147483647, 1}}};
  for (const Case& c : cases) {
    auto parsed = parseArguments(c.args);
    ASSERT_TRUE(parsed) << testing::PrintToString(c.args) << ": " << parsed.error().message;
    EXPECT_EQ(parsed->mode, c.mode);
    EXPECT_EQ(parsed->pids, c.pids);
  }
}

TEST(Arguments, RejectedCommandLines) {
  // The number list is strict: no empty items, blanks or signs, no zero, and nothing above the
  // int32_t range, which 2147483648 exceeds by one. Words left over after a complete option are
  // refused too.
  const std::vector<std::vector<std::string>> cases = {
      {"--pids"},           {"--pids", ""},       {"--pids", "12,"},        {"--pids", ",12"},
      {"--pids", "1 2"},    {"--pids", "12, 13"}, {"--pids", "-5"},         {"--pids", "+5"},
      {"--pids", "0"},      {"--pids", "abc"},    {"--pids", "2147483648"}, {"--pids", "1", "2"},
      {"--list-apps", "x"}, {"--verbose"}};
  for (const auto& args : cases) {
    auto parsed = parseArguments(args);
    EXPECT_FALSE(parsed) << testing::PrintToString(args);
    // The error is read only when parsing did fail, since a command line accepted by mistake has
    // none to show.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message.empty());
    }
  }
}

// A /proc look-alike: each process a folder with a stat line naming its parent.
class ProcessTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the real name in place of the X characters.
    char pattern[] = "/tmp/lc-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  void add(pid_t pid, const std::string& name, pid_t parent) {
    // For add(102, "audio", 101) the stat line reads "102 (audio) S 101 102 0 0 -1". The parent is
    // the second field after the parenthesis that closes the name.
    fs::create_directories(root_ / std::to_string(pid));
    std::ofstream(root_ / std::to_string(pid) / "stat")
        << pid << " (" << name << ") S " << parent << " " << pid << " 0 0 -1\n";
  }
  fs::path root_;
};

TEST_F(ProcessTreeTest, DescendantsOfTargets) {
  add(1, "init", 0);
  add(100, "browser", 1);
  // Parsing that stopped at the first closing parenthesis would take "x)" for the state and miss
  // the parent, so the last one has to count.
  add(101, "renderer (sandboxed) x)", 100);  // parentheses and spaces in the name
  add(102, "audio", 101);
  add(200, "player", 1);
  add(300, "loop", 300);  // its own parent: a damaged listing must not hang us
  ProcessTree tree(root_.string());
  EXPECT_EQ(tree.parentOf(101), 100);
  EXPECT_EQ(tree.parentOf(999), std::nullopt);
  struct Case {
    pid_t pid;
    std::set<pid_t> roots;
    bool within;
  };
  // A process counts as within itself, and the search goes upwards only: 102 reaches 100 through
  // 101, but 100 is not within 102. One matching root is enough, as with {200, 101}. Unknown pids
  // and an empty root set give false, and 300, its own parent, must give false and not loop.
  const Case cases[] = {{100, {100}, true},  {102, {100}, true},  {101, {101}, true},
                        {200, {100}, false}, {100, {102}, false}, {102, {200, 101}, true},
                        {999, {100}, false}, {300, {100}, false}, {102, {}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(tree.isWithin(c.pid, c.roots), c.within) << c.pid;
  }
}

TEST(ProcessTree, ThisProcessDescendsFromItsParent) {
  // Without a folder argument the tree describes the live system, so the real parent of this
  // process can be compared.
  ProcessTree tree;
  EXPECT_EQ(tree.parentOf(::getpid()), ::getppid());
  EXPECT_TRUE(tree.isWithin(::getpid(), {::getppid()}));
}

platform::audio::SinkInputInfo input(uint32_t index, std::optional<int32_t> pid, std::string name,
                                     std::string binary, std::string id, bool replay = false) {
  platform::audio::SinkInputInfo info;
  info.index = index;
  info.pid = pid;
  info.application_name = std::move(name);
  info.binary = std::move(binary);
  info.application_id = std::move(id);
  info.private_replay = replay;
  return info;
}

// Seven streams give four entries, in order of first appearance: streams 1, 2, 6 and 7. Stream 3
// repeats a pid, 4 has none and 5 is a private replay.
TEST(AppList, OneEntryPerPlayingProcess) {
  std::vector<platform::audio::SinkInputInfo> inputs = {
      input(1, 4242, "paplay", "paplay", ""),
      input(2, 77, "Firefox", "firefox-esr", "org.mozilla.firefox"),
      input(3, 4242, "paplay", "paplay", ""),                   // second stream, same process
      input(4, std::nullopt, "anonymous", "x", ""),             // no process id
      input(5, 900, "voice_engine", "voice_engine", "", true),  // our own replay
      input(6, 55, "", "mpv", ""),
      input(7, 66, "Caf\xc3\xa9 \xff", "", "")};  // invalid UTF-8 is replaced, not fatal
  auto parsed = nlohmann::json::parse(appListJson(inputs));
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[0],
            (nlohmann::json{{"pid", 4242}, {"name", "paplay"}, {"bundle_id", "paplay"}}));
  EXPECT_EQ(
      parsed[1],
      (nlohmann::json{{"pid", 77}, {"name", "Firefox"}, {"bundle_id", "org.mozilla.firefox"}}));
  // The binary stands in for whatever is missing: here for both the name and the id, and for
  // paplay above for the id alone.
  EXPECT_EQ(parsed[2], (nlohmann::json{{"pid", 55}, {"name", "mpv"}, {"bundle_id", "mpv"}}));
  EXPECT_EQ(parsed[3]["pid"], 66);
  // The valid two-byte character survives, and only the stray byte ff turns into U+FFFD, whose
  // bytes are ef bf bd.
  EXPECT_EQ(parsed[3]["name"], "Caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(appListJson({}), "[]");
}

TEST(CaptureTargets, AllLeavesOutOnlyThePrivateReplay) {
  ProcessTree tree;
  // Default targets mean every stream but the private replay, even one without a pid.
  CaptureTargets all;
  EXPECT_TRUE(all.wants(input(1, 5, "a", "a", ""), tree));
  EXPECT_TRUE(all.wants(input(2, std::nullopt, "a", "a", ""), tree));
  EXPECT_FALSE(all.wants(input(3, 5, "voice_engine", "", "", true), tree));
  // With all switched off a stream must belong to a listed process tree. One without a pid cannot
  // be matched and is left out, and a private replay stays out even when its process is a target.
  CaptureTargets mine{false, {::getppid()}};
  EXPECT_TRUE(mine.wants(input(4, ::getpid(), "t", "t", ""), tree));
  EXPECT_FALSE(mine.wants(input(5, std::nullopt, "t", "t", ""), tree));
  EXPECT_FALSE(mine.wants(input(6, ::getpid(), "t", "t", "", true), tree));
}

// The buffer starts at -9, a value no test mixes, so a sample that mix() left untouched would
// show. Silence has to be written as zeros.
std::vector<float> mixed(StreamMixer& mixer, size_t count) {
  std::vector<float> out(count, -9.0f);
  mixer.mix(out.data(), count);
  return out;
}

TEST(StreamMixer, SilenceWithoutSources) {
  StreamMixer mixer;
  auto out = mixed(mixer, 320);
  EXPECT_EQ(out, std::vector<float>(320, 0.0f));
}

TEST(StreamMixer, SourcePlaysOnceItHasGatheredEnough) {
  StreamMixer mixer;
  mixer.addSource(7);
  const size_t prime = StreamMixer::kPrimeSamples;
  // One sample short of the amount a source must gather before it is heard, so the single sample
  // pushed later is what tips it over.
  std::vector<float> data(prime - 1, 0.5f);
  mixer.push(7, data.data(), data.size());
  EXPECT_EQ(mixed(mixer, 320), std::vector<float>(320, 0.0f));  // still gathering
  float one = 0.5f;
  mixer.push(7, &one, 1);
  auto out = mixed(mixer, prime + 100);
  // All gathered audio comes out in order, then silence where it ran dry.
  for (size_t i = 0; i < prime; ++i) ASSERT_EQ(out[i], 0.5f) << i;
  for (size_t i = prime; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // Dry: it must gather again.
  mixer.push(7, data.data(), 10);
  // Ten samples would be enough for this request, but a source that ran dry starts gathering from
  // nothing.
  EXPECT_EQ(mixed(mixer, 10), std::vector<float>(10, 0.0f));
}

TEST(StreamMixer, ShortSoundPlaysOnceItsSourceHasGoneQuiet) {
  StreamMixer mixer;
  mixer.addSource(3);
  std::vector<float> blip(400, 0.3f);  // 25 ms, far less than the gathering amount
  mixer.push(3, blip.data(), blip.size());
  size_t waited = 0;
  std::vector<float> out;
  // Counts in steps of 320 how much silence is mixed before the blip is heard. A source that never
  // reaches the gathering amount is played after that much time without new audio.
  while (waited <= StreamMixer::kPrimeSamples) {
    out = mixed(mixer, 320);
    if (out[0] != 0.0f) break;
    waited += 320;
  }
  EXPECT_GE(waited, StreamMixer::kPrimeSamples);  // not before the source had time to go on
  ASSERT_LE(waited, StreamMixer::kPrimeSamples + 320) << "the blip never played";
  EXPECT_EQ(out, std::vector<float>(320, 0.3f));
  out = mixed(mixer, 320);
  // 320 of the 400 samples went out in the block before, so 80 are left and silence fills the
  // rest.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.3f), 80);
}

TEST(StreamMixer, SumsSourcesAndForgetsRemovedOnes) {
  StreamMixer mixer;
  mixer.addSource(1);
  mixer.addSource(2);
  std::vector<float> a(2000, 0.25f), b(2000, -0.125f);
  b[3] = std::numeric_limits<float>::quiet_NaN();
  mixer.push(1, a.data(), a.size());
  mixer.push(2, b.data(), b.size());
  mixer.push(3, a.data(), a.size());  // unknown source: ignored
  auto out = mixed(mixer, 4);
  // The first three sums are 0.25 - 0.125 = 0.125. At index 3 the NaN counts as zero, so only 0.25
  // remains and the bad sample does not spoil the other source.
  EXPECT_EQ(out, (std::vector<float>{0.125f, 0.125f, 0.125f, 0.25f}));
  mixer.removeSource(2);
  // One source is left, so the push to the unknown id 3 did not create one.
  EXPECT_EQ(mixer.sourceCount(), 1u);
  EXPECT_EQ(mixed(mixer, 2), (std::vector<float>{0.25f, 0.25f}));
}

TEST(StreamMixer, BacklogIsCutToTheNewestAudio) {
  StreamMixer mixer;
  mixer.addSource(1);
  // Fills the source exactly to its limit, so the next push is the one that goes over.
  std::vector<float> old(StreamMixer::kMaxBacklogSamples, 0.1f);
  mixer.push(1, old.data(), old.size());
  std::vector<float> fresh(StreamMixer::kPrimeSamples, 0.7f);
  mixer.push(1, fresh.data(), fresh.size());  // over the limit: only the newest stay
  auto out = mixed(mixer, StreamMixer::kPrimeSamples + 1);
  for (size_t i = 0; i < StreamMixer::kPrimeSamples; ++i) ASSERT_EQ(out[i], 0.7f) << i;
  // The zero right after the fresh samples shows that the cut goes down to kPrimeSamples. If only
  // the excess were dropped, older 0.1 samples would have come out first.
  EXPECT_EQ(out.back(), 0.0f);
}

}  // namespace
}  // namespace loopback
