#include "app/core/ipc_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"

namespace studio {
namespace {

constexpr auto kPythonLimit = std::chrono::seconds(60);

struct SerialiseCase {
  const char* name;
  IpcCommand command;
  std::string bytes;              // exact JSON text, without the line feed
  std::vector<std::string> keys;  // key order
};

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
    EXPECT_EQ(line->find('\n'), std::string::npos);
  }
}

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
  const int fd = ::mkstemp(path_template);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fd);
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
  base::Result<base::ChildProcess::Output> run = base::run_process(options, kPythonLimit);
  ::unlink(path_template);
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  ASSERT_TRUE(run->status.success()) << run->err;

  std::vector<std::string> printed;
  size_t start = 0;
  while (start < run->out.size()) {
    const size_t end = run->out.find('\n', start);
    printed.push_back(run->out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(printed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string keys;
    for (const std::string& key : cases[i].keys) keys += (keys.empty() ? "" : ",") + key;
    EXPECT_TRUE(printed[i].starts_with("cmd"));
    EXPECT_EQ(printed[i].substr(0, printed[i].find('|')), keys);
  }
  EXPECT_EQ(printed[2],
            "cmd,terms|[\"say \\\"hi\\\"\", \"two\\nlines\", \"\\ud55c\\uad6d\\uc5b4\", "
            "\"tab\\there\", \"\\u0001\"]");
}

// A backend stand-in over a pipe whose exit the test decides.
class PipeBackend final : public BackendStdin {
 public:
  PipeBackend() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_fd = fds[0];
      write_fd = fds[1];
    }
  }
  ~PipeBackend() override {
    close_read();
    if (write_fd >= 0) ::close(write_fd);
  }
  bool has_exited() override { return exited; }
  int stdin_fd() const override { return has_stdin ? write_fd : -1; }

  void close_read() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  // Everything written so far, without blocking.
  std::string drain() {
    std::string got;
    ::fcntl(read_fd, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
      if (n <= 0) return got;
      got.append(buffer, static_cast<size_t>(n));
    }
  }

  int read_fd = -1;
  int write_fd = -1;
  bool exited = false;
  bool has_stdin = true;
};

class SendIpcCommand : public ::testing::Test {
 protected:
  // The application ignores SIGPIPE; so does this test, to see EPIPE.
  void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(SendIpcCommand, WritesTheWholeLineWithItsLineFeed) {
  for (const SerialiseCase& c : serialise_cases()) {
    SCOPED_TRACE(c.name);
    PipeBackend backend;
    EXPECT_TRUE(send_ipc_command(&backend, c.command));
    EXPECT_EQ(backend.drain(), c.bytes + "\n");
  }
}

TEST_F(SendIpcCommand, FalseAndNothingWrittenWithoutARunningBackend) {
  for (const SerialiseCase& c : serialise_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(send_ipc_command(nullptr, c.command));
    PipeBackend exited;
    exited.exited = true;
    EXPECT_FALSE(send_ipc_command(&exited, c.command));
    EXPECT_EQ(exited.drain(), "");
    PipeBackend without_stdin;
    without_stdin.has_stdin = false;
    EXPECT_FALSE(send_ipc_command(&without_stdin, c.command));
    EXPECT_EQ(without_stdin.drain(), "");
  }
}

TEST_F(SendIpcCommand, FalseWhenTheBackendClosedItsInput) {
  PipeBackend backend;
  backend.close_read();
  EXPECT_FALSE(send_ipc_command(&backend, {IpcCommand::DizidAvarNow{}}));
}

TEST_F(SendIpcCommand, LineLargerThanThePipeArrivesWhole) {
  IpcCommand::SetGlossary glossary;
  for (int i = 0; i < 20000; ++i) glossary.terms.push_back("term-" + std::to_string(i));
  const IpcCommand command{glossary};
  PipeBackend backend;
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(backend.read_fd, buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<size_t>(n));
      if (received.ends_with('\n')) return;
    }
  });
  EXPECT_TRUE(send_ipc_command(&backend, command));
  reader.join();
  EXPECT_EQ(received, *serialize_ipc_command(command) + "\n");
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 1);
}

}  // namespace
}  // namespace studio
