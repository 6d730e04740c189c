/*
 * Checks the path from raw bytes on a pipe to queued commands: IPCLineSplitter cuts the stream
 * into lines, parseIPCCommandLine turns a line into a command or nothing, and VizaIPCController
 * does this on its own thread and queues the results. Each table row runs twice, once through
 * splitter and parser directly and once through a real pipe and the controller, so a failure in
 * the second run alone points to the threaded part. Further tests vary the chunk sizes, the line
 * length cap and the lifetime of the controller. In the piped runs the write end is closed first,
 * the reader's end is awaited, and only then are the commands drained.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/viza/ipc_command.h"
#include "engine/viza/ipc_controller.h"
#include "engine/viza/ipc_line_splitter.h"

namespace viza::ipc {

// Readable failure messages for the command values.
template <typename T>
requires std::is_constructible_v<VizaIPCCommand, T>
void PrintTo(const T& command, std::ostream* out) {
  *out << describeIPCCommand(VizaIPCCommand(command));
}

}  // namespace viza::ipc

namespace viza {
namespace {

using Commands = std::vector<VizaIPCCommand>;
using namespace std::string_literals;

// One command per line for failure messages; "(none)" keeps an empty list visible there.
std::string describe(const Commands& commands) {
  std::string text;
  for (const VizaIPCCommand& command : commands) text += describeIPCCommand(command) + "\n";
  return text.empty() ? "(none)" : text;
}

// One row: the bytes sent and the commands that should come out, in order. Lines that are dropped
// leave no trace in expected, so an empty list means that nothing was accepted.
struct ReaderCase {
  std::string name;
  std::vector<std::string> writes;  // each one write() on the pipe
  Commands expected;
};

// The simplest valid command, used to show that reading goes on after a bad line. It has no
// newline, so each row adds its own line ending or leaves it out.
const std::string kDisconnect = R"({"cmd":"continuity_disconnect"})";

std::vector<ReaderCase> readerCases() {
  // This line is a complete, valid command, so its length alone is the reason to drop it. The row
  // then sends a short command, which has to be recognized again after the oversized one.
  const size_t kTwentyMegabytes = size_t{20} << 20;
  std::string hugeLine = R"({"cmd":"set_glossary","terms":[")";
  hugeLine.append(kTwentyMegabytes, 'a');
  hugeLine += "\"]}\n";

  // Broken lines are dropped whole, while a field of the wrong type falls back to its default or
  // counts as absent. Fractions are cut towards zero, so 12.9 gives 12 and -3.5 gives -3; for
  // replay_range, -5 and 1e30 both give 0, yet 18446744073709551615 survives exactly. A list with
  // one bad element is rejected as a whole, not filtered. The raw NUL row needs the s suffix,
  // since a plain literal would end at the NUL and lose its newline.
  std::vector<ReaderCase> cases = {
      {"CR LF ends a line like LF", {kDisconnect + "\r\n"}, {ipc::ContinuityDisconnect{}}},
      {"CR inside a string disappears",
       {"{\"cmd\":\"set_glossary\",\"terms\":[\"a\rb\"]}\n"},
       {ipc::SetGlossary{{"ab"}}}},
      {"blank, white-space-only and CR-only lines",
       {"\n\n   \t \n\r\n\xe3\x80\x80\n" + kDisconnect + "\n"},
       {ipc::ContinuityDisconnect{}}},
      {"Unicode white space around the object is trimmed",
       {"\xc2\xa0\xe2\x80\xa8" + kDisconnect + "\xe3\x80\x80\n"},
       {ipc::ContinuityDisconnect{}}},
      {"not objects", {"[]\n42\n\"cmd\"\nnull\n{}\n"}, {}},
      {"cmd of the wrong type", {"{\"cmd\":1}\n{\"cmd\":null}\n{\"cmd\":[\"set_config\"]}\n"}, {}},
      {"unknown commands", {"{\"cmd\":\"final\"}\n{\"cmd\":\"SET_CONFIG\"}\n{\"cmd\":\"\"}\n"}, {}},
      {"invalid UTF-8 drops the line",
       {"{\"cmd\":\"set_glossary\",\"terms\":[\"\xff\"]}\n" + kDisconnect + "\n"},
       {ipc::ContinuityDisconnect{}}},
      {"overlong encoding drops the line",
       {"{\"cmd\":\"set_glossary\",\"terms\":[\"\xc0\xaf\"]}\n"},
       {}},
      {"not strict JSON: trailing text, BOM, NaN, raw NUL",
       {kDisconnect + " x\n", "\xef\xbb\xbf" + kDisconnect + "\n",
        "{\"cmd\":\"export_clip\",\"seconds\":NaN}\n", "{\"cmd\":\"continuity_disconnect\"\0}\n"s},
       {}},
      {"split across two writes",
       {"{\"cmd\":\"export_", "clip\",\"seconds\":12}\n"},
       {ipc::ExportClip{12, "", "ass"}}},
      {"split inside a multi-byte character",
       {"{\"cmd\":\"set_glossary\",\"terms\":[\"\xed\x95", "\x9c\"]}\n"},
       {ipc::SetGlossary{{"\xed\x95\x9c"}}}},
      {"two in one write",
       {kDisconnect + "\n" + kDisconnect + "\n"},
       {ipc::ContinuityDisconnect{}, ipc::ContinuityDisconnect{}}},
      {"20 MB line then a valid command",
       {hugeLine, kDisconnect + "\n"},
       {ipc::ContinuityDisconnect{}}},
      {"last line without newline is discarded",
       {kDisconnect + "\n" + kDisconnect},
       {ipc::ContinuityDisconnect{}}},
      {"export_clip defaults", {"{\"cmd\":\"export_clip\"}\n"}, {ipc::ExportClip{30, "", "ass"}}},
      {"export_clip wrong types fall back",
       {"{\"cmd\":\"export_clip\",\"seconds\":\"10\",\"out_dir\":3,\"format\":null}\n"},
       {ipc::ExportClip{30, "", "ass"}}},
      {"export_clip fraction truncated",
       {"{\"cmd\":\"export_clip\",\"seconds\":12.9,\"out_dir\":\"/x\",\"format\":\"srt\"}\n"},
       {ipc::ExportClip{12, "/x", "srt"}}},
      {"replay_range values",
       {"{\"cmd\":\"replay_range\",\"start_ms\":1200,\"end_ms\":18446744073709551615}\n"},
       {ipc::ReplayRange{1200, 18446744073709551615ULL}}},
      {"replay_range fractions, negatives and strings",
       {"{\"cmd\":\"replay_range\",\"start_ms\":99.99,\"end_ms\":-5}\n",
        "{\"cmd\":\"replay_range\",\"start_ms\":\"1\",\"end_ms\":1e30}\n"},
       {ipc::ReplayRange{99, 0}, ipc::ReplayRange{0, 0}}},
      {"set_config every key",
       {"{\"cmd\":\"set_config\",\"source\":\"mic\",\"lang\":\"ja\",\"target_lang\":\"en\","
        "\"local_only\":false,\"model_tier\":\"lite\",\"target_pids\":[5,6]}\n"},
       {ipc::SetConfig{"mic", "ja", "en", false, "lite", std::vector<int64_t>{5, 6}}}},
      {"set_config local_only as a string counts as absent",
       {"{\"cmd\":\"set_config\",\"local_only\":\"true\",\"source\":\"system\"}\n"},
       {ipc::SetConfig{"system", {}, {}, {}, {}, {}}}},
      {"set_config fractional target_pids truncated",
       {"{\"cmd\":\"set_config\",\"target_pids\":[12.7,40,-3.5]}\n"},
       {ipc::SetConfig{{}, {}, {}, {}, {}, std::vector<int64_t>{12, 40, -3}}}},
      {"set_config target_pids with a non-number counts as absent",
       {"{\"cmd\":\"set_config\",\"target_pids\":[1,\"2\"]}\n",
        "{\"cmd\":\"set_config\",\"target_pids\":[1e300]}\n",
        "{\"cmd\":\"set_config\",\"target_pids\":7}\n"},
       {ipc::SetConfig{}, ipc::SetConfig{}, ipc::SetConfig{}}},
      {"set_config empty target_pids is a value",
       {"{\"cmd\":\"set_config\",\"target_pids\":[]}\n"},
       {ipc::SetConfig{{}, {}, {}, {}, {}, std::vector<int64_t>{}}}},
      {"set_glossary: wrong element type gives an empty list",
       {"{\"cmd\":\"set_glossary\",\"terms\":[\"a\",1]}\n", "{\"cmd\":\"set_glossary\"}\n"},
       {ipc::SetGlossary{}, ipc::SetGlossary{}}},
      {"whisper_reply defaults and values",
       {"{\"cmd\":\"whisper_reply\"}\n",
        "{\"cmd\":\"whisper_reply\",\"text_ko\":\"\xec\x95\x88\xeb\x85\x95\",\"context\":[\"a\"],"
        "\"register\":\"casual\",\"target_lang\":\"ja\"}\n"},
       {ipc::WhisperReply{"", {}, "formal", "en"},
        ipc::WhisperReply{"\xec\x95\x88\xeb\x85\x95", {"a"}, "casual", "ja"}}},
      {"zadav_read_now",
       {"{\"cmd\":\"zadav_read_now\"}\n{\"cmd\":\"zadav_read_now\",\"enable_ocr\":true}\n"
        "{\"cmd\":\"zadav_read_now\",\"enable_ocr\":1}\n"},
       {ipc::DizidAvarNow{false}, ipc::DizidAvarNow{true}, ipc::DizidAvarNow{false}}},
      {"continuity_audio needs audio",
       {"{\"cmd\":\"continuity_audio\"}\n{\"cmd\":\"continuity_audio\",\"pcm_b64\":\"\"}\n"
        "{\"cmd\":\"continuity_audio\",\"pcm_b64\":5}\n"
        "{\"cmd\":\"continuity_audio\",\"pcm_b64\":\"AAA=\"}\n"},
       {ipc::ContinuityAudio{"AAA="}}},
      {"repeated key: the last value counts",
       {"{\"cmd\":\"zadav_read_now\",\"cmd\":\"continuity_disconnect\"}\n"},
       {ipc::ContinuityDisconnect{}}},
      {"unknown keys ignored",
       {"{\"cmd\":\"export_clip\",\"extra\":{\"deep\":[1,2]},\"seconds\":5}\n"},
       {ipc::ExportClip{5, "", "ass"}}},
  };
  return cases;
}

// The same bytes through the splitter and the line parser, without threads.
Commands parseThroughSplitter(const std::vector<std::string>& writes) {
  Commands commands;
  // Called once per finished line, so bytes after the last newline never reach the parser. Lines
  // that parse to nothing are skipped here.
  IPCLineSplitter splitter([&commands](std::string_view line) {
    if (std::optional<VizaIPCCommand> command = parseIPCCommandLine(line)) {
      commands.push_back(std::move(*command));
    }
  });
  for (const std::string& chunk : writes) splitter.feed(chunk);
  return commands;
}

// Loops because one write may take only part of the bytes. On a blocking pipe it waits for the
// reader when the pipe is full, as happens with the 20 MB line. Returns false on the first failed
// write.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Feeds the writes into a real pipe read by the controller's thread and collects what it
// queued once the input has ended.
Commands readThroughController(const std::vector<std::string>& writes) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto controller = std::make_shared<VizaIPCController>(fds[0]);
  controller->startReadingStdin();
  controller->startReadingStdin();  // a second call starts nothing
  // The write end is passed by value and closed by this thread; that close is what gives the
  // controller its end of input.
  std::thread writer([&writes, fd = fds[1]] {
    for (const std::string& chunk : writes) {
      if (!writeAll(fd, chunk)) break;
      // Give the reader a chance to see the chunks apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
  });
  // Once this returns, all chunks are in the pipe or already read, and the write end is closed.
  writer.join();
  // Guard against a hung reader only; the end of input normally arrives at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!controller->readerEnded() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(controller->readerEnded());
  // Draining after the reader has ended means that no command can still be on its way into the
  // queue.
  Commands commands = controller->drainCommands();
  EXPECT_TRUE(controller->drainCommands().empty()) << "drain leaves the queue empty";
  // Closed only now, since the reader thread uses this descriptor until it ends.
  close(fds[0]);
  return commands;
}

TEST(IPCCommandReader, QueuesExactlyTheValidCommands) {
  for (const ReaderCase& c : readerCases()) {
    SCOPED_TRACE(c.name);
    // Goes first because it needs no threads: if this comparison fails too, the cause lies in
    // splitting or parsing.
    const Commands direct = parseThroughSplitter(c.writes);
    EXPECT_EQ(direct, c.expected) << "got:\n"
                                  << describe(direct) << "expected:\n"
                                  << describe(c.expected);
    const Commands piped = readThroughController(c.writes);
    EXPECT_EQ(piped, c.expected) << "got:\n"
                                 << describe(piped) << "expected:\n"
                                 << describe(c.expected);
  }
}

TEST(IPCCommandReader, EveryChunkingGivesTheSameCommands) {
  // Holds the places where a cut could do harm: inside a three-byte character, between CR and LF,
  // around a blank line and inside a key. The [] line has to vanish under each chunking.
  const std::string stream = "{\"cmd\":\"set_glossary\",\"terms\":[\"\xed\x95\x9c\"]}\r\n\n" +
                             kDisconnect + "\n[]\n{\"cmd\":\"export_clip\"}\n";
  const Commands expected = {ipc::SetGlossary{{"\xed\x95\x9c"}}, ipc::ContinuityDisconnect{},
                             ipc::ExportClip{}};
  // Runs from one byte per feed up to the whole stream in a single feed.
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    std::vector<std::string> writes;
    for (size_t at = 0; at < stream.size(); at += chunk) writes.push_back(stream.substr(at, chunk));
    EXPECT_EQ(parseThroughSplitter(writes), expected) << "chunk size " << chunk;
  }
}

TEST(IPCLineSplitter, CapKeepsLinesUpToItAndDiscardsLongerOnes) {
  constexpr size_t kCap = 16;
  // Lengths 14 to 18 around a cap of 16. At 16 the line is kept even though two CR bytes make it
  // 18 bytes before the newline; at 17 it is discarded and counted once, and "ok" still arrives.
  for (size_t length = kCap - 2; length <= kCap + 2; ++length) {
    // Reaches the cap byte by byte, in uneven steps, exactly at the end of a chunk, and inside a
    // chunk.
    for (size_t chunk : {size_t{1}, size_t{5}, kCap, kCap + 1}) {
      std::vector<std::string> lines;
      IPCLineSplitter splitter([&lines](std::string_view line) { lines.emplace_back(line); }, kCap);
      // CR bytes do not count toward the cap.
      const std::string stream = std::string(length, 'x') + "\r\r\nok\n";
      for (size_t at = 0; at < stream.size(); at += chunk) splitter.feed(stream.substr(at, chunk));
      SCOPED_TRACE(fmt::format("length {} chunk {}", length, chunk));
      if (length <= kCap) {
        EXPECT_EQ(lines, (std::vector<std::string>{std::string(length, 'x'), "ok"}));
        EXPECT_EQ(splitter.discardedLines(), 0u);
      } else {
        EXPECT_EQ(lines, (std::vector<std::string>{"ok"}));
        EXPECT_EQ(splitter.discardedLines(), 1u);
      }
    }
  }
}

// Looks through the names Linux lists for this process's threads. A thread may end between the
// listing and the open; its name then cannot be read and it is skipped. The kernel stores at most
// 15 characters, so a longer name would never match.
bool someThreadIsNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) return true;
  }
  return false;
}

TEST(VizaIPCController, ReaderThreadCarriesItsName) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto controller = std::make_shared<VizaIPCController>(fds[0]);
  const std::string name(VizaIPCController::kStdinReaderThreadName);
  controller->startReadingStdin();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls because the new thread may not carry its name yet when startReadingStdin returns. The
  // open write end keeps the reader waiting for input, so it cannot finish before it is seen.
  while (!someThreadIsNamed(name) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(someThreadIsNamed(name));
  // Ends the input so that the reader stops; the read end is closed only after that.
  close(fds[1]);
  while (!controller->readerEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  close(fds[0]);
}

TEST(VizaIPCController, DroppedControllerLeavesTheReaderHarmless) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto controller = std::make_shared<VizaIPCController>(fds[0]);
  controller->startReadingStdin();
  ASSERT_TRUE(writeAll(fds[1], kDisconnect + "\n"));
  // Gives up the test's only reference while the reader may still be busy with the first line.
  // There is no queue left to inspect, so the test passes if the later writes succeed and nothing
  // crashes.
  controller.reset();
  // Lines after the controller has gone are read and dropped; the thread then ends.
  ASSERT_TRUE(writeAll(fds[1], kDisconnect + "\n" + kDisconnect + "\n"));
  close(fds[1]);
  // The read end stays open: the detached reader may still be reading it, and closing it
  // could hand its number to another test's descriptor.
}

}  // namespace
}  // namespace viza
