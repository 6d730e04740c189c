/*
 * Pins the JSON line that each IPC command turns into and the conditions under which sending it
 * succeeds. One table of commands with their exact bytes feeds several tests: the text is compared
 * directly, parsed by Python, caught by a recording backend and echoed back by cat. The other send
 * tests use real children in states that a fake cannot show, such as a zombie or a closed input.
 * With those children the order of closing the input, reading the output and waiting matters,
 * since a wrong order can hang.
 */
#include "app/core/ipc_command.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/backend_child_process.h"
#include "base/child_process.h"

namespace studio {
namespace {

// Bounds on children that should end at once; they only guard against a hang.
constexpr auto kChildLimit = std::chrono::seconds(60);

struct SerialiseCase {
  const char* name;
  IpcCommand command;
  std::string bytes;              // exact JSON text, without the line feed
  std::vector<std::string> keys;  // key order
};

// The order of the entries matters: the Python test picks out index 2 as the glossary with special
// characters. The extreme numbers must appear with all their digits, as a detour through floating
// point would round UINT64_MAX. Korean text stays as plain UTF-8, while quotes, line breaks and
// control characters are escaped.
std::vector<SerialiseCase> serialise_cases() {
  return {
      {"set_config for all applications",
       {IpcCommand::SetConfig{"both", "auto", "en", true, "zor-u6", {}}},
       R"({"cmd":"set_config","source":"both","lang":"auto","target_lang":"en","local_only":true,)"
       R"("model_tier":"zor-u6","target_pids":[]})",
       {"cmd", "source", "lang", "target_lang", "local_only", "model_tier", "target_pids"}},
      {"set_config with isolated applications",
       {IpcCommand::SetConfig{"system", "ja", "none", false, "lite", {812, -1, INT32_MAX}}},
       R"({"cmd":"set_config","source":"system","lang":"ja","target_lang":"none",)"
       R"("local_only":false,"model_tier":"lite","target_pids":[812,-1,2147483647]})",
       {"cmd", "source", "lang", "target_lang", "local_only", "model_tier", "target_pids"}},
      {"set_glossary with quotes, line breaks and Korean",
       {IpcCommand::SetGlossary{{"say \"hi\"", "two\nlines", "한국어", "tab\there", "\x01"}}},
       R"({"cmd":"set_glossary","terms":["say \"hi\"","two\nlines","한국어","tab\there","\u0001"]})",
       {"cmd", "terms"}},
      {"set_glossary without terms",
       {IpcCommand::SetGlossary{}},
       R"({"cmd":"set_glossary","terms":[]})",
       {"cmd", "terms"}},
      {"replay_range at the integer limit",
       {IpcCommand::ReplayRange{1200, UINT64_MAX}},
       R"({"cmd":"replay_range","start_ms":1200,"end_ms":18446744073709551615})",
       {"cmd", "start_ms", "end_ms"}},
      {"export_clip",
       {IpcCommand::ExportClip{UINT32_MAX, "/home/u/Desktop", "srt"}},
       R"({"cmd":"export_clip","seconds":4294967295,"out_dir":"/home/u/Desktop","format":"srt"})",
       {"cmd", "seconds", "out_dir", "format"}},
      {"whisper_reply",
       {IpcCommand::WhisperReply{"괜찮아요", {"[시스템] 안녕", "back\\slash"}, "formal", "ja"}},
       R"({"cmd":"whisper_reply","text_ko":"괜찮아요","context":["[시스템] 안녕","back\\slash"],)"
       R"("register":"formal","target_lang":"ja"})",
       {"cmd", "text_ko", "context", "register", "target_lang"}},
      {"zadav_read_now", {IpcCommand::DizidAvarNow{}}, R"({"cmd":"zadav_read_now"})", {"cmd"}},
      {"continuity_audio",
       {IpcCommand::ContinuityAudio{"AAD/fw=="}},
       R"({"cmd":"continuity_audio","pcm_b64":"AAD/fw=="})",
       {"cmd", "pcm_b64"}},
      {"continuity_disconnect",
       {IpcCommand::ContinuityDisconnect{}},
       R"({"cmd":"continuity_disconnect"})",
       {"cmd"}},
  };
}

TEST(IpcCommandWrite, EveryKindSerialisesToItsExactBytes) {
  for (const SerialiseCase& c : serialise_cases()) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> line = serialize_ipc_command(c.command);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.bytes);
    // One line is one command, so a line feed inside a term must be written as an escape; a raw
    // one would cut the command in two for the reader.
    EXPECT_EQ(line->find('\n'), std::string::npos);
  }
}

// The byte FF can never occur in UTF-8. It becomes the replacement character U+FFFD, whose bytes
// are EF BF BD, and the rest of the term is kept.
TEST(IpcCommandWrite, InvalidUtf8IsReplacedNotFailed) {
  std::optional<std::string> line = serialize_ipc_command({IpcCommand::SetGlossary{{"bad\xFF"}}});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "{\"cmd\":\"set_glossary\",\"terms\":[\"bad\xEF\xBF\xBD\"]}");
}

// Python's own JSON reader checks each line: one object, key order, and the decoded glossary.
TEST(IpcCommandWrite, PythonReadsEveryLineWithCmdFirst) {
  const std::vector<SerialiseCase> cases = serialise_cases();
  std::string lines;
  for (const SerialiseCase& c : cases) lines += *serialize_ipc_command(c.command) + "\n";
  char path_template[] = "/tmp/ipc_lines_XXXXXX";
  // mkstemp writes the real name over the X letters in place, so the array must be writable, and
  // from here on it holds the path handed to Python.
  const int fd = ::mkstemp(path_template);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fd);
  // The pairs hook keeps each object as a list in the order read, so the key order can be checked.
  // The last line feed is cut off before splitting, otherwise an empty piece would reach the
  // parser. Terms are added after a bar only for a glossary that has some.
  const char* script = R"(
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    data = f.read()
assert data.endswith("\n")
for line in data[:-1].split("\n"):
    pairs = json.loads(line, object_pairs_hook=lambda p: p)
    keys = [k for k, _ in pairs]
    extra = ""
    if dict(pairs)["cmd"] == "set_glossary" and dict(pairs)["terms"]:
        extra = "|" + json.dumps(dict(pairs)["terms"])
    print(",".join(keys) + extra)
)";
  base::SpawnOptions options;
  options.argv = {"/usr/bin/python3", "-c", script, path_template};
  // The temporary file is removed right after this, ahead of the asserts, because a failed assert
  // leaves the test at once.
  base::Result<base::ChildProcess::Output> run = base::run_process(options, kChildLimit);
  ::unlink(path_template);
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  ASSERT_TRUE(run->status.success()) << run->err;

  std::vector<std::string> printed;
  size_t start = 0;
  // Relies on print ending each line with a line feed, so that every search finds one and start
  // moves past it.
  while (start < run->out.size()) {
    const size_t end = run->out.find('\n', start);
    printed.push_back(run->out.substr(start, end - start));
    start = end + 1;
  }
  // Line i belongs to case i, so the counts must match before the loop indexes both lists.
  ASSERT_EQ(printed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string keys;
    for (const std::string& key : cases[i].keys) keys += (keys.empty() ? "" : ",") + key;
    EXPECT_TRUE(printed[i].starts_with("cmd"));
    // Without a bar, find gives npos and substr returns the whole line, so the same check serves
    // lines with and without terms.
    EXPECT_EQ(printed[i].substr(0, printed[i].find('|')), keys);
  }
  EXPECT_EQ(printed[2],
            "cmd,terms|[\"say \\\"hi\\\"\", \"two\\nlines\", \"\\ud55c\\uad6d\\uc5b4\", "
            "\"tab\\there\", \"\\u0001\"]");
}

// A backend stand-in that records each write, with the exit and input the test decides.
class RecordingBackend final : public BackendStdin {
 public:
  bool has_exited() override { return exited; }
  bool has_stdin() const override { return stdin_open; }
  bool write_all(std::string_view bytes) override {
    // Recorded before the result is returned, so a write told to fail still shows up in the list.
    writes.emplace_back(bytes);
    return write_succeeds;
  }

  std::vector<std::string> writes;
  // The starting values describe a healthy, running backend; a test flips just the one it wants to
  // break.
  bool exited = false;
  bool stdin_open = true;
  bool write_succeeds = true;
};

TEST(SendIpcCommand, WritesTheWholeLineInOneWrite) {
  for (const SerialiseCase& c : serialise_cases()) {
    SCOPED_TRACE(c.name);
    RecordingBackend backend;
    EXPECT_TRUE(send_ipc_command(&backend, c.command));
    // A single entry holding text and line feed together shows that the line is never sent in two
    // parts.
    EXPECT_EQ(backend.writes, std::vector<std::string>{c.bytes + "\n"});
  }
}

TEST(SendIpcCommand, FalseAndNothingWrittenWithoutARunningBackend) {
  for (const SerialiseCase& c : serialise_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(send_ipc_command(nullptr, c.command));
    RecordingBackend exited;
    exited.exited = true;
    EXPECT_FALSE(send_ipc_command(&exited, c.command));
    EXPECT_TRUE(exited.writes.empty());
    RecordingBackend without_stdin;
    without_stdin.stdin_open = false;
    EXPECT_FALSE(send_ipc_command(&without_stdin, c.command));
    EXPECT_TRUE(without_stdin.writes.empty());
    RecordingBackend failing;
    failing.write_succeeds = false;
    EXPECT_FALSE(send_ipc_command(&failing, c.command));
  }
}

// Starts a child with its input and output piped to the test. If it cannot start there is nothing
// to return, so the failure is recorded and the whole test program aborts.
base::ChildProcess spawn_child(std::vector<std::string> argv) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  base::Result<base::ChildProcess> child = base::ChildProcess::spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error().describe();
    std::abort();
  }
  return std::move(*child);
}

// The child's process state letter from /proc ('Z' once it has exited and waits to be reaped).
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name stands in parentheses and may itself contain spaces or a closing one, so the last one
  // is searched for. In "7 (a) b) Z 1" the state letter is two places after it. A process that is
  // gone has no file, which leaves the line empty and gives '?'.
  const size_t after_name = line.rfind(')');
  return after_name == std::string::npos || after_name + 2 >= line.size() ? '?'
                                                                          : line[after_name + 2];
}

TEST(SendIpcCommand, RealChildReceivesLinesUntilItExits) {
  // cat echoes its input: the lines arrive exactly as sent.
  BackendChildProcess backend(spawn_child({"/bin/cat"}));
  std::string expected;
  for (const SerialiseCase& c : serialise_cases()) {
    EXPECT_TRUE(send_ipc_command(&backend, c.command));
    expected += c.bytes + "\n";
  }
  // Ends the input of cat, which then exits and lets the read below finish; it also sets up the
  // case of a backend without an input.
  backend.child().close_stdin();
  EXPECT_FALSE(send_ipc_command(&backend, {IpcCommand::DizidAvarNow{}})) << "no stdin left";
  base::Result<base::ChildProcess::Output> output = backend.child().read_all_and_wait(kChildLimit);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out, expected);
}

TEST(SendIpcCommand, FalseForAnExitedChildNotYetReaped) {
  // The child exits at once while a grandchild keeps reading its standard input, so a write
  // would still succeed: only the exit check can refuse it.
  BackendChildProcess backend(
      spawn_child({"/bin/sh", "-c", "exec 3<&0; cat <&3 3<&- >/dev/null & exit 3"}));
  // Wait (bounded) until the child is a zombie: exited, not reaped.
  for (int waited_ms = 0; waited_ms < 30000 && process_state(backend.child().pid()) != 'Z';
       ++waited_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(process_state(backend.child().pid()), 'Z');
  EXPECT_FALSE(send_ipc_command(&backend, {IpcCommand::ReplayRange{1, 2}}));
  // The exit code can still be collected after the refusal, so the exit check must not lose it.
  EXPECT_EQ(backend.child().wait().code, 3);
  backend.child().close_stdin();  // the grandchild ends at end of input
}

TEST(SendIpcCommand, FalseWhenTheChildClosedItsInput) {
  // The child closes its standard input at once and stays alive.
  BackendChildProcess backend(spawn_child({"/bin/sh", "-c", "exec 0<&-; exec sleep 30"}));
  // Until the child has closed its end, writes still succeed into the pipe buffer.
  bool refused = false;
  for (int attempt = 0; attempt < 30000 && !refused; ++attempt) {
    // The child is still alive, so the exit check passes and the refusal has to come from the
    // failed write itself.
    refused = !send_ipc_command(&backend, {IpcCommand::ContinuityDisconnect{}});
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(refused);
  // The child would otherwise sleep on after the test; waiting after the kill reaps it.
  backend.child().kill();
  backend.child().wait();
}

TEST(SendIpcCommand, LineLargerThanThePipeArrivesWhole) {
  IpcCommand::SetGlossary glossary;
  // The terms make a line of about 249,000 bytes, well over the 65,536 a Linux pipe holds by
  // default, so the write cannot finish in one go and must carry on after a partial one.
  for (int i = 0; i < 20000; ++i) glossary.terms.push_back("term-" + std::to_string(i));
  const IpcCommand command{glossary};
  BackendChildProcess backend(spawn_child({"/bin/cat"}));
  std::string received;
  // cat blocks writing its output unless someone reads it.
  const int out_fd = backend.child().stdout_fd();
  // Must run before the send: with nobody reading, cat would stop taking input and the send would
  // block for good.
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out_fd, buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(send_ipc_command(&backend, command));
  backend.child().close_stdin();
  // Closing the input ends cat, which ends its output and so the reader. Only after the join may
  // this thread look at the received text.
  reader.join();
  backend.child().wait();
  EXPECT_EQ(received, *serialize_ipc_command(command) + "\n");
}

}  // namespace
}  // namespace studio
