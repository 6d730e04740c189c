/*
 * Checks SystemAudioTapRecorder by letting it launch small shell scripts in place of a capture
 * tool. A typical recording test writes a script into its scratch folder, gives its path and a
 * shared AudioBlockQueue to a recorder, calls start() and polls until finished() holds; only then
 * does it pop blocks and the error message from the queue. The process tests have the script write
 * its own pid to a file and look for that pid under /proc once the recorder is gone. Argument
 * building, end messages and the tool search are static, so they are also checked without a
 * process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "engine/viza/system_audio_tap_recorder.h"

namespace viza {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scratch folder with fake capture tools (shell scripts), removed at the end.
class TapRecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lc-tap-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and dir_ is taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The name may contain subfolders, which are created as needed. With executable set to false the
  // owner can only read the file, which the search test uses to offer a tool that can't be run.
  std::string writeTool(const std::string& name, const std::string& body, bool executable = true) {
    fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before its mode changes and before a recorder runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
    return path.string();
  }

  // Waits (real time, generous) until `done` holds.
  template <typename F>
  bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return done();
  }

  // False therefore means that the process has exited and its parent has also collected its
  // status. This relies on Linux's /proc.
  static bool processExists(pid_t pid) {
    return fs::exists("/proc/" + std::to_string(pid));  // a zombie still has its entry
  }

  // The file is opened anew on each attempt because the script may not have created it yet, or may
  // have created it without having written the number. After a timeout the result is 0, so callers
  // must check for a positive pid.
  pid_t readPid(const std::string& file) {
    pid_t pid = 0;
    eventually([&] {
      std::ifstream in(file);
      return static_cast<bool>(in >> pid);
    });
    return pid;
  }

  fs::path dir_;
};

TEST_F(TapRecorderTest, ArgumentsForTargetPids) {
  struct Case {
    std::vector<int32_t> pids;
    std::vector<std::string> args;
  };
  // An empty list yields no arguments at all, not a bare "--pids".
  const Case cases[] = {{{}, {}},
                        {{123}, {"--pids", "123"}},
                        {{123, 456}, {"--pids", "123,456"}},
                        {{7, 8, 9}, {"--pids", "7,8,9"}}};
  for (const Case& c : cases) EXPECT_EQ(SystemAudioTapRecorder::tapArguments(c.pids), c.args);

  // And the tool really receives them.
  std::string tool =
      writeTool("args/loopback_capture", "printf '%s|' \"$@\" > " + (dir_ / "args.txt").string());
  auto queue = std::make_shared<AudioBlockQueue>(256);
  SystemAudioTapRecorder recorder(tool, queue, {123, 456});
  recorder.start();
  ASSERT_TRUE(eventually([&] { return recorder.finished(); }));
  std::ifstream in(dir_ / "args.txt");
  std::string seen((std::istreambuf_iterator<char>(in)), {});
  // The script prints a bar after each argument, so two bars show that the flag and the joined
  // list arrive as two separate arguments.
  EXPECT_EQ(seen, "--pids|123,456|");
}

TEST_F(TapRecorderTest, IncompleteBlockThenEndGivesNoBlockAndOneError) {
  // 10000 bytes are 2500 float samples, short of the 4000 (16000 bytes) that make a block. The
  // text on stderr has blanks and an extra newline around it, to show that the message is trimmed.
  std::string tool =
      writeTool("loopback_capture", "head -c 10000 /dev/zero; echo '  tap lost \n' >&2");
  auto queue = std::make_shared<AudioBlockQueue>(256);
  SystemAudioTapRecorder recorder(tool, queue, {});
  recorder.start();
  ASSERT_TRUE(eventually([&] { return recorder.finished(); }));
  EXPECT_EQ(queue->count(), 0u);
  EXPECT_EQ(queue->popError(), "[시스템] tap lost");
  EXPECT_FALSE(queue->popError());
}

TEST_F(TapRecorderTest, EndMessages) {
  EXPECT_EQ(SystemAudioTapRecorder::endMessage(""), "[시스템] ");
  EXPECT_EQ(SystemAudioTapRecorder::endMessage("\n device gone\r\n"), "[시스템] device gone");
  // The byte 0xFF never occurs in UTF-8. Such text is not passed on even in part: a fixed sentence
  // takes its place.
  EXPECT_EQ(SystemAudioTapRecorder::endMessage("bad \xff bytes"),
            "[시스템] 시스템 오디오 스트림 종료");
}

TEST_F(TapRecorderTest, BlocksCarryTheToolsSamplesWithNonFiniteZeroed) {
  // Two blocks of samples 0, 1/4000, 2/4000, ... and a third holding NaN and infinities.
  std::string gen = (dir_ / "gen.py").string();
  // Sample i of block b is (b * 4000 + i) / 8000, so the second block starts at 0.5. '<4000f'
  // packs little-endian 32-bit floats, 16000 bytes a block. The 123 bytes at the end fill no
  // block, which is why the count below is 3.
  std::ofstream(gen) << "import struct, sys\n"
                        "out = sys.stdout.buffer\n"
                        "for b in range(2):\n"
                        "    out.write(struct.pack('<4000f', *[(b * 4000 + i) / 8000.0 for i in "
                        "range(4000)]))\n"
                        "out.write(struct.pack('<4000f', *([float('nan'), float('inf'), "
                        "float('-inf'), 0.5] * 1000)))\n"
                        "out.write(b'\\0' * 123)\n";
  std::string tool = writeTool("loopback_capture", "exec /usr/bin/python3 " + gen);
  auto queue = std::make_shared<AudioBlockQueue>(256);
  SystemAudioTapRecorder recorder(tool, queue, {});
  recorder.start();
  ASSERT_TRUE(eventually([&] { return recorder.finished(); }));
  ASSERT_EQ(queue->count(), 3u);
  for (int b = 0; b < 2; ++b) {
    auto block = queue->pop();
    ASSERT_EQ(block->size(), 4000u);
    for (size_t i = 0; i < 4000; ++i) {
      // Exact comparison works because Python rounds the same double to a 32-bit float as the cast
      // does here.
      ASSERT_EQ((*block)[i], static_cast<float>((b * 4000 + i) / 8000.0)) << b << ":" << i;
    }
  }
  auto odd = queue->pop();
  // The third block repeats NaN, infinity, minus infinity and 0.5, so only each fourth sample
  // keeps its value.
  for (size_t i = 0; i < 4000; ++i) ASSERT_EQ((*odd)[i], i % 4 == 3 ? 0.5f : 0.0f);
  // The script wrote nothing to stderr, yet the end of the stream is still reported, as the bare
  // prefix.
  EXPECT_EQ(queue->popError(), "[시스템] ");
}

TEST_F(TapRecorderTest, ChattyErrorOutputDoesNotStallAudio) {
  // 1 MB of diagnostics first: far more than a pipe holds. Then audio, and the tool keeps running.
  std::string tool =
      writeTool("loopback_capture",
                "head -c 1000000 /dev/zero | tr '\\0' 'x' >&2; echo; echo last words >&2\n"
                "head -c 32000 /dev/zero; exec sleep 30");
  auto queue = std::make_shared<AudioBlockQueue>(256);
  // Held by pointer so that the test can destroy the recorder midway and still inspect the queue,
  // which it co-owns.
  auto recorder = std::make_unique<SystemAudioTapRecorder>(tool, queue, std::vector<int32_t>{});
  recorder->start();
  // If stderr were not drained while stdout is read, the script would block in its first line and
  // no audio would come. The bare echo adds one byte to stdout, so 32001 bytes arrive: two full
  // blocks and one byte over.
  EXPECT_TRUE(eventually([&] { return queue->count() == 2; }));
  EXPECT_FALSE(recorder->finished());
  recorder.reset();                 // stops and reaps the sleeping tool
  EXPECT_FALSE(queue->popError());  // a stopped reader reports nothing
}

TEST_F(TapRecorderTest, ErrorTailIsBoundedAndEndsWithTheLastWords) {
  std::string tool =
      writeTool("loopback_capture",
                "head -c 300000 /dev/zero | tr '\\0' 'y' >&2; printf '\\n한국어 마지막 줄\\n' >&2");
  auto queue = std::make_shared<AudioBlockQueue>(256);
  SystemAudioTapRecorder recorder(tool, queue, {});
  recorder.start();
  ASSERT_TRUE(eventually([&] { return recorder.finished(); }));
  auto message = queue->popError();
  ASSERT_TRUE(message);
  // The allowance of 20 bytes covers the prefix, which takes 12 bytes in UTF-8: three for each of
  // the three Korean letters, plus two brackets and a space.
  EXPECT_LE(message->size(), SystemAudioTapRecorder::kStderrTailBytes + 20);
  EXPECT_TRUE(message->ends_with("한국어 마지막 줄")) << *message;
}

TEST_F(TapRecorderTest, StopRacingStartNeverLeavesAToolRunning) {
  std::string pidFile = (dir_ / "pid").string();
  // exec keeps the shell's pid, so the number written is that of the sleeping process itself. The
  // rounds share one file, hence the append.
  std::string tool = writeTool("loopback_capture", "echo $$ >> " + pidFile + "; exec sleep 30");
  for (int round = 0; round < 40; ++round) {
    auto queue = std::make_shared<AudioBlockQueue>(256);
    SystemAudioTapRecorder recorder(tool, queue, {});
    recorder.start();
    // Even rounds stop at once; odd rounds wait 0 to 4 ms, so the stop falls at different moments
    // of the launch.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    recorder.stop();
    // The destructor joins the reader, which reaps its child.
  }
  std::ifstream in(pidFile);
  pid_t pid = 0;
  int seen = 0;
  // A tool stopped before its echo leaves no pid, so the number seen may be below 40 and is only
  // reported, not checked.
  while (in >> pid) {
    ++seen;
    EXPECT_FALSE(processExists(pid)) << "tool " << pid << " survived a stop";
  }
  SUCCEED() << seen << " of 40 tools got as far as starting";
}

TEST_F(TapRecorderTest, ExitedToolsAreReapedAcrossRestarts) {
  std::string pidFile = (dir_ / "pids").string();
  std::string tool = writeTool("loopback_capture", "echo $$ >> " + pidFile + "; echo gone >&2");
  auto queue = std::make_shared<AudioBlockQueue>(256);
  for (int restart = 0; restart < 5; ++restart) {
    SystemAudioTapRecorder recorder(tool, queue, {});
    recorder.start();
    ASSERT_TRUE(eventually([&] { return recorder.finished(); }));
    // The queue outlives each recorder, so the message is popped here to leave nothing over for
    // the next round.
    EXPECT_EQ(queue->popError(), "[시스템] gone");
  }
  std::ifstream in(pidFile);
  pid_t pid = 0;
  int seen = 0;
  while (in >> pid) {
    ++seen;
    EXPECT_FALSE(processExists(pid)) << "tool " << pid << " left unreaped";
  }
  // No stop cuts these tools short: each round waits for the end, so all five pids must be in the
  // file.
  EXPECT_EQ(seen, 5);
}

TEST_F(TapRecorderTest, ToolIgnoringTerminateIsKilled) {
  std::string pidFile = (dir_ / "stubborn").string();
  // The trap is set before the pid is written, so once the pid can be read the shell is sure to
  // ignore SIGTERM.
  std::string tool = writeTool(
      "loopback_capture", "trap '' TERM; echo $$ > " + pidFile + "; while :; do sleep 1; done");
  auto queue = std::make_shared<AudioBlockQueue>(256);
  pid_t pid = 0;
  {
    SystemAudioTapRecorder recorder(tool, queue, {});
    recorder.start();
    pid = readPid(pidFile);
    ASSERT_GT(pid, 0);
  }
  // The inner scope has ended, so the recorder's destructor has already had to get rid of a tool
  // that a polite request can't end.
  EXPECT_FALSE(processExists(pid));
}

TEST_F(TapRecorderTest, LaunchFailureIsReported) {
  auto queue = std::make_shared<AudioBlockQueue>(256);
  SystemAudioTapRecorder recorder((dir_ / "missing" / "loopback_capture").string(), queue, {});
  recorder.start();
  // A failed launch must also lead to finished(), or anyone waiting for the end would wait
  // forever.
  ASSERT_TRUE(eventually([&] { return recorder.finished(); }));
  auto message = queue->popError();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("[시스템] 오디오 캡처 실행 실패: ")) << *message;
}

TEST_F(TapRecorderTest, FindTapBinarySearchOrderAndNeverTheCurrentFolder) {
  const fs::path exeDir = dir_ / "app" / "bin";
  const fs::path home = dir_ / "home";
  fs::create_directories(exeDir);
  fs::create_directories(home);
  // The tools are added below from the lowest rank to the highest (the cache under home, then
  // Resources, then beside the program), so each new one has to displace the one found before.
  SystemAudioTapRecorder::SearchFolders folders{exeDir.string(), home.string()};
  EXPECT_FALSE(SystemAudioTapRecorder::findTapBinary(folders));

  // A tool in the current folder is never picked up, whatever the folders say.
  writeTool("cwd/loopback_capture", "exit 0");
  fs::path before = fs::current_path();
  fs::current_path(dir_ / "cwd");
  EXPECT_FALSE(SystemAudioTapRecorder::findTapBinary(folders));
  // With "." as the program's folder, a plain lookup would find the script just written to the
  // current folder. Relative and empty folders must therefore yield nothing.
  EXPECT_FALSE(SystemAudioTapRecorder::findTapBinary({".", "."}));
  EXPECT_FALSE(SystemAudioTapRecorder::findTapBinary({"", ""}));
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(before);

  std::string cached = writeTool("home/.cache/quenda/loopback_capture", "exit 0");
  EXPECT_EQ(SystemAudioTapRecorder::findTapBinary(folders), cached);
  // Resources lies next to bin, not inside it. The comparison is textual, so the returned path
  // must not contain a ".." step.
  std::string resources = writeTool("app/Resources/loopback_capture", "exit 0");
  EXPECT_EQ(SystemAudioTapRecorder::findTapBinary(folders), resources);
  writeTool("app/bin/loopback_capture", "exit 0", /*executable=*/false);
  EXPECT_EQ(SystemAudioTapRecorder::findTapBinary(folders), resources);  // not executable
  std::string beside = writeTool("app/bin/loopback_capture", "exit 0");
  EXPECT_EQ(SystemAudioTapRecorder::findTapBinary(folders), beside);
  fs::remove(beside);
  // Folders normally carry execute permission, so checking that bit alone would accept this one.
  fs::create_directory(beside);  // a folder of that name is no tool
  EXPECT_EQ(SystemAudioTapRecorder::findTapBinary(folders), resources);
}

}  // namespace
}  // namespace viza
