// The live session as a program: a copy of voice_engine beside fake loopback_capture and
// system_dictation tools, stopped by signals and by the exit of its parent; and the dictation
// tool call on its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "engine/viza/apple_speech_helper.h"

#ifndef VOICE_ENGINE_PATH
#error "VOICE_ENGINE_PATH names the voice_engine binary under test"
#endif

// Runs a copy of voice_engine as a real child process and judges it by its JSON lines on standard
// output, its exit status and the record files that fake tools leave. LiveProgram lays out
// temporary bin, home and log folders, and options() turns them into spawn settings. A typical
// test reads events up to the listening status, waits for a tap record, then signals the program
// or ends its parent. That order matters, because a signal sent before listening simply kills the
// program. DictationTool starts no engine: it sets this process's environment and calls
// runAppleSpeechHelper directly.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kRunLimit = 20s;      // a hang guard, far above a normal run
constexpr auto kStopLimit = 1000ms;  // a stopped session and its tools are gone within this
const fs::path kFakeTools = fs::path(LC_SOURCE_DIR) / "tests/support";
// The status text that marks the session as ready. Tests wait for it before they signal the
// program, so it must match the program's wording exactly.
const char* const kListening = "듣는 중…";

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so true
// means exited and reaped; a refusal such as EPERM counts as still there.
bool processGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Polls until the process is gone or the limit passes.
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Steady::now() + limit;
  while (!processGone(pid)) {
    // The limit is checked after the probe, so the process is looked at once even with a zero
    // limit.
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Owns one uniquely named folder and removes the whole tree at the end. If the folder can't be
// made the path stays empty, which LiveProgram::SetUp checks.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer rather than
    // a temporary path.
    std::string pattern = (fs::temp_directory_path() / "viza_session_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // The error_code form keeps a file that can't be removed from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies rather than links, because the program looks for its tools beside its resolved
// executable: a link would lead it back to the build folder and past the fakes.
void installTool(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  // Overwriting lets a test replace a tool that SetUp has already installed, as the system audio
  // test does with loopback_capture.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // The call replaces the whole mode, giving 0750. Without the execute bits neither the binary nor
  // the scripts could be started.
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  // The port stays 0 in the address, so bind picks a free one and getsockname reads it back. The
  // socket never listens and is closed before the return, so a later connection is refused at once
  // instead of waiting.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  // The kernel stores the port in network byte order, while callers put it into a URL as a plain
  // decimal number.
  return ntohs(address.sin_port);
}

// Each test gets a new fixture object and so its own folder tree; tool records from one test can't
// be seen by another.
class LiveProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here skips the test body, so the tests can rely on the binary, the
    // interpreter and the folder being there.
    ASSERT_TRUE(fs::exists(VOICE_ENGINE_PATH)) << "voice_engine not built at " VOICE_ENGINE_PATH;
    ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "the fake tools need /usr/bin/python3";
    ASSERT_FALSE(temp_.path().empty());
    bin_ = temp_.path() / "bin";
    home_ = temp_.path() / "home";
    logs_ = temp_.path() / "logs";
    fs::create_directories(home_);
    fs::create_directories(logs_);
    installTool(VOICE_ENGINE_PATH, bin_ / "voice_engine");
    installTool(kFakeTools / "fake_loopback_capture.py", bin_ / "loopback_capture");
    installTool(kFakeTools / "fake_system_dictation.py", bin_ / "system_dictation");
  }

  // Points everything the program looks up at the temporary tree. The models folder is named but
  // not created, so no model is found, and the sound server address is a socket path that doesn't
  // exist. The log folder variable is meant for the fake tools, which inherit it through the
  // program.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.string()},
            {"QUENDA_MODELS_DIR", (home_ / "models").string()},
            {"FAKE_TOOL_LOG_DIR", logs_.string()},
            {"PULSE_SERVER", "unix:" + (temp_.path() / "no-sound-server").string()}};
  }

  // Builds spawn settings for the installed copy, or for `program` when a test starts it by
  // another path. Tests adjust the returned value before spawning.
  base::SpawnOptions options(std::vector<std::string> args, const fs::path& program = {}) const {
    base::SpawnOptions spawn;
    spawn.argv = {(program.empty() ? bin_ / "voice_engine" : program).string()};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env = environment();
    // Keeps a server address from the developer's shell out of the run. A test that sets this
    // variable itself also clears this list, so that the removal can't cancel its value.
    spawn.unset_env = {"QUENDA_MODEL_BASE_URL"};
    spawn.pipe_stdin = true;
    spawn.pipe_stdout = true;
    spawn.pipe_stderr = true;
    return spawn;
  }

  // Pids of the fake loopback_capture runs so far, with their arguments.
  std::vector<std::pair<pid_t, std::string>> tapRuns() const {
    std::vector<std::pair<pid_t, std::string>> runs;
    // Reads the folder afresh at each call, so a caller can poll it while tools are still
    // starting.
    for (const fs::directory_entry& entry : fs::directory_iterator(logs_)) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 is a starts-with test; it passes over records of other tools in the
      // same folder.
      if (name.rfind("loopback_capture.", 0) != 0) continue;
      std::ifstream in(entry.path());
      // The pid is the part after the dot: "loopback_capture.4711" gives 4711. The file's whole
      // content is the argument list, one argument per line.
      runs.emplace_back(std::stoi(name.substr(name.find('.') + 1)),
                        std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return runs;
  }

  // Waits for the first tap run.
  std::optional<pid_t> awaitTapRun() const {
    const auto deadline = Steady::now() + kRunLimit;
    while (Steady::now() < deadline) {
      // Directory order is unspecified, so front() names the right run only while there is one
      // record. Tests that start several programs delete the old records first.
      if (auto runs = tapRuns(); !runs.empty()) return runs.front().first;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  TempFolder temp_;
  fs::path bin_, home_, logs_;
};

// Reads event lines until one has `msg` (inclusive) or the output ends.
std::vector<nlohmann::json> readEventsUntil(int fd, const std::string& msg) {
  std::vector<nlohmann::json> events;
  std::string line;
  const auto deadline = Steady::now() + kRunLimit;
  while (Steady::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    // The short wait brings the loop back to the deadline check even when the program writes
    // nothing. A timeout and an interrupted poll are both simply tried again.
    if (poll(&wait, 1, 100) <= 0) continue;
    char c;
    // One byte at a time, so nothing past the wanted line is consumed and a later reader of the
    // same descriptor continues exactly there. The end of the output returns what was read without
    // a failure; callers decide whether that is enough.
    if (read(fd, &c, 1) <= 0) return events;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    // A line that isn't JSON throws here and fails the test, so this also checks that the program
    // writes nothing else to standard output.
    events.push_back(nlohmann::json::parse(line));
    line.clear();
    if (events.back().value("msg", "") == msg) return events;
  }
  // This records the failure without leaving the function, so the caller still gets the events
  // read so far.
  ADD_FAILURE() << "no event \"" << msg << "\" before the limit";
  return events;
}

// Turns {"type":"status","msg":"x"} into "status: x". Events without a msg, such as "models", are
// left out, so expected lists hold only the worded ones.
std::vector<std::string> messages(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const nlohmann::json& e : events) {
    if (e.contains("msg"))
      out.push_back(e["type"].get<std::string>() + ": " + e["msg"].get<std::string>());
  }
  return out;
}

// Polls instead of blocking, so a program that ignores its signal fails the test rather than
// hanging it.
base::ExitStatus waitWithLimit(base::ChildProcess& child) {
  const auto deadline = Steady::now() + kRunLimit;
  while (Steady::now() < deadline) {
    if (std::optional<base::ExitStatus> status = child.try_wait()) return *status;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "voice_engine still running after the limit";
  // The wait below would block on a program that is still running, so it is killed first; waiting
  // then reaps it and leaves no process behind.
  child.kill();
  return child.wait();
}

TEST_F(LiveProgram, TerminationSignalsWhileListeningEndWithZeroAndNoToolLeft) {
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    // Removes the records of the previous round, or awaitTapRun would return the old pid at once.
    // tapRuns has already built its full list, so deleting inside the loop is harmless to it.
    for (const auto& [pid, args] : tapRuns())
      fs::remove(logs_ / ("loopback_capture." + std::to_string(pid)));
    base::Result<base::ChildProcess> child = base::ChildProcess::spawn(
        options({"--no-save", "--model-tier", "apple-ane", "--source", "system"}));
    ASSERT_TRUE(child.has_value()) << child.error().describe();
    // The stop handling is in force from this event on. A signal sent earlier would end the
    // program by its default action and fail the exit check.
    readEventsUntil(child->stdout_fd(), kListening);
    // Having the pid of a tap that really ran keeps the later check from passing merely because no
    // tool was started.
    const std::optional<pid_t> tap = awaitTapRun();
    ASSERT_TRUE(tap.has_value()) << "loopback_capture never started";
    ASSERT_EQ(::kill(child->pid(), signalNumber), 0);
    const base::ExitStatus status = waitWithLimit(*child);
    // A normal exit with status 0 shows that the program handled the signal itself; death by the
    // signal would leave `exited` false.
    EXPECT_TRUE(status.exited) << "killed by signal " << status.signal;
    EXPECT_EQ(status.code, 0);
    // The tap is the program's child, not this process's, so it can't be waited for here and its
    // pid is polled instead.
    EXPECT_TRUE(goneWithin(*tap, kStopLimit)) << "loopback_capture " << *tap << " left running";
  }
}

// Events up to and including the first of `type`, or all read within the run limit.
std::vector<nlohmann::json> readEventsUntilType(int fd, const std::string& type) {
  // Reads as readEventsUntil does but matches the type. It adds no failure at the limit, so the
  // caller has to check that the last event is the wanted one.
  std::vector<nlohmann::json> events;
  std::string line;
  const auto deadline = Steady::now() + kRunLimit;
  while (Steady::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) <= 0) return events;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    events.push_back(nlohmann::json::parse(line));
    line.clear();
    if (events.back().value("type", "") == type) return events;
  }
  return events;
}

// Follows audio through the whole program: a file played by a fake tap, speech found between two
// silences, text from the fake dictation tool, then one event and one line in the transcript file.
TEST_F(LiveProgram, SystemAudioBecomesAFinishedLineWithWordTimesAndATranscriptLine) {
  // Half a second of silence, two seconds of a tone, a second and a half of silence.
  std::vector<float> samples(8000, 0.0f);
  for (int i = 0; i < 32000; ++i) {
    // At 16000 samples a second a 1000 Hz tone takes 16 samples per period. The tone lasts 32000
    // samples, which is two seconds.
    samples.push_back(0.1f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 16000)));
  }
  // The total is 8000 + 32000 + 24000 = 64000 samples, or four seconds. The closing silence lets
  // the utterance end, so that a finished line is sent and not only partials.
  samples.resize(samples.size() + 24000, 0.0f);
  const fs::path audio = temp_.path() / "system.f32";
  {
    // The inner block closes the stream, so all samples are on disk before the tap can open the
    // file.
    std::ofstream out(audio, std::ios::binary);
    // Raw floats in the machine's byte order with no header: 64000 samples make 256000 bytes.
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  installTool(fs::path(LC_SOURCE_DIR) / "tests/engine/viza/fake_tap_file.py",
              bin_ / "loopback_capture");
  // The "out" folder doesn't exist yet, so the transcript can appear only if the program creates
  // its parent folder.
  const fs::path transcript = temp_.path() / "out" / "live.txt";
  base::SpawnOptions spawn = options({"--model-choice", "apple-ane", "--source", "system",
                                      "--language", "en", "--out", transcript.string()});
  spawn.env["FAKE_TAP_FILE"] = audio.string();
  spawn.env["FAKE_DICTATION_TEXT"] = "hello from the system";
  base::Result<base::ChildProcess> child = base::ChildProcess::spawn(spawn);
  ASSERT_TRUE(child.has_value()) << child.error().describe();
  const std::vector<nlohmann::json> events = readEventsUntilType(child->stdout_fd(), "text");
  ASSERT_FALSE(events.empty());
  const nlohmann::json& text = events.back();
  // The read can also stop at the limit or at the end of the output, so the last event's type is
  // checked before its fields are used.
  ASSERT_EQ(text.value("type", ""), "text");
  EXPECT_EQ(text["speaker"], "System");
  EXPECT_EQ(text["committed_text"], "hello from the system");
  // One timed entry for each word of "hello from the system".
  ASSERT_EQ(text["words"].size(), 4u);
  uint64_t previousEnd = 0;
  for (const nlohmann::json& word : text["words"]) {
    // A word may start exactly where the previous one ended but not before it, and the next check
    // demands a length above zero.
    EXPECT_GE(word["start_ms"].get<uint64_t>(), previousEnd);
    EXPECT_GT(word["end_ms"].get<uint64_t>(), word["start_ms"].get<uint64_t>());
    previousEnd = word["end_ms"];
  }
  // The clearing partial comes just before the line.
  const nlohmann::json& clearing = events[events.size() - 2];
  EXPECT_EQ(clearing["type"], "partial");
  EXPECT_EQ(clearing["text"], "");
  // The line goes to the file after the event: wait for it before stopping the program.
  const auto deadline = Steady::now() + kRunLimit;
  std::error_code missing;
  // file_size sets `missing` until the file exists and clears it on success, so the loop waits
  // through both states: no file, and a file still empty.
  while ((fs::file_size(transcript, missing) == 0 || missing) && Steady::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The line is already on disk, so a hard kill loses nothing this test looks at.
  child->kill();
  child->wait();
  std::ifstream file(transcript);
  std::string line;
  ASSERT_TRUE(std::getline(file, line)) << "no transcript line";
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\] \[시스템\] hello from the system)")))
      << line;
  // The event's "text" field carries the same stamped and labelled line as the file, while
  // "committed_text" holds the bare words.
  EXPECT_EQ(line, text["text"].get<std::string>());
}

// Before the session listens there is nothing to wind down, so the signals must kill the program
// even in the middle of a blocking download.
TEST_F(LiveProgram, TerminationSignalsBeforeListeningKeepTheirDefaultEffect) {
  // A server that takes the connection and never answers keeps the model download waiting.
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into the backlog although accept is never called, so the
  // client connects and then waits for a reply. The backlog also serves both rounds of the loop.
  ASSERT_EQ(listen(server, 16), 0);
  socklen_t size = sizeof address;
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    base::SpawnOptions spawn = options({"--no-save", "--source", "system"});
    spawn.env["QUENDA_MODEL_BASE_URL"] =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // options() lists this same variable for removal; clearing the list lets the address set above
    // reach the program.
    spawn.unset_env.clear();
    base::Result<base::ChildProcess> child = base::ChildProcess::spawn(spawn);
    ASSERT_TRUE(child.has_value()) << child.error().describe();
    // This status is sent before the download starts, so after it the program is in start-up and
    // far from listening.
    const std::vector<nlohmann::json> events =
        readEventsUntil(child->stdout_fd(), "음성 인식 준비 중…");
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(::kill(child->pid(), signalNumber), 0);
    const base::ExitStatus status = waitWithLimit(*child);
    // The reverse of the listening case: no exit code, and the ending signal is the very one that
    // was sent.
    EXPECT_FALSE(status.exited) << "exit code " << status.code;
    EXPECT_EQ(status.signal, signalNumber);
  }
  close(server);
}

// Starts voice_engine from a middle process that exits when `release` is written.
struct Orphan {
  // Stays -1 when a pipe or the spawn failed; the test asserts a positive pid before going on.
  pid_t engine = -1;
  // A direct child of the test process, which has to wait for it after releasing it.
  pid_t middle = -1;
  int events = -1;   // read end of the engine's standard output
  int release = -1;  // write end: one byte lets the middle process exit
};

// Forks a middle process that spawns the engine, reports its pid through a pipe and then blocks
// until released. The caller owns the two returned descriptors and closes them. The argument and
// environment arrays are complete before the fork, so the child has no memory to allocate.
Orphan startFromMiddleProcess(std::vector<std::string> argv,
                              const std::map<std::string, std::string>& env) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    // Leaves out keys that `env` sets, so no name appears twice, and drops the model server
    // address as options() does.
    if (!env.contains(key) && key != "QUENDA_MODEL_BASE_URL") envStrings.push_back(entry);
  }
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  // The pointers are taken only once the string lists are complete, because a later push_back
  // could move the strings and leave them dangling.
  std::vector<char*> envp, args;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (std::string& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  int out[2], pidPipe[2], gate[2];
  Orphan orphan;
  // Close-on-exec keeps these descriptors out of the engine. Only the copy placed on standard
  // output below survives its start.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(pidPipe, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0) {
    return orphan;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const pid_t middle = fork();
  if (middle == 0) {
    pid_t engine = -1;
    // Spawning from here makes the middle process the engine's parent. On failure it exits without
    // writing, and the reader sees the pipe end instead of a pid.
    if (posix_spawn(&engine, args[0], &actions, nullptr, args.data(), envp.data()) != 0) _exit(2);
    (void)!write(pidPipe[1], &engine, sizeof engine);
    // Blocks until the byte arrives. The middle process has its own copy of the write end from the
    // fork, so closing `release` alone would not wake it; a byte must be written.
    char byte;
    (void)!read(gate[0], &byte, 1);
    // _exit skips exit handlers and buffered output inherited from the test process, which would
    // otherwise run or be printed twice.
    _exit(0);
  }
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, reading the engine's events could never reach the end of
  // the output.
  close(out[1]);
  // Has to come before the read below: if the middle process dies without reporting, that read
  // returns 0 only when no write end is left open.
  close(pidPipe[1]);
  close(gate[0]);
  if (read(pidPipe[0], &orphan.engine, sizeof orphan.engine) != sizeof orphan.engine)
    orphan.engine = -1;
  close(pidPipe[0]);
  orphan.middle = middle;
  orphan.events = out[0];
  orphan.release = gate[1];
  return orphan;
}

// Reaps the adopted engine, waiting at most `limit`.
std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Steady::now() + limit;
  for (;;) {
    int status = 0;
    // Works only for a child of this process, which the engine becomes through the subreaper
    // setting. WNOHANG returns at once while it runs, so the limit can be enforced.
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (Steady::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

// True once the process runs a thread of that name.
bool hasThread(pid_t pid, const std::string& name) {
  // With the error_code form, a process that has already gone gives an empty listing and the
  // answer false instead of an exception.
  std::error_code error;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    // Each task folder's comm file holds that thread's name and a newline, which getline strips
    // before the comparison.
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

TEST_F(LiveProgram, ExitOfTheParentEndsTheSessionAndItsToolsWithinASecond) {
  // Orphans are adopted by this process, so their exit can be seen.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool exitAtOnce : {true, false}) {
    // At once: as soon as the parent watch exists, long before the session listens. A parent
    // gone before the program's first instruction cannot be told from one that never was.
    SCOPED_TRACE(exitAtOnce ? "parent gone during start-up" : "parent gone while listening");
    for (const auto& [pid, args] : tapRuns())
      fs::remove(logs_ / ("loopback_capture." + std::to_string(pid)));
    Orphan orphan = startFromMiddleProcess({(bin_ / "voice_engine").string(), "--no-save",
                                            "--model-tier", "apple-ane", "--source", "system"},
                                           environment());
    ASSERT_GT(orphan.engine, 0);
    if (exitAtOnce) {
      const auto deadline = Steady::now() + kRunLimit;
      // Waits for the thread that watches the parent. Releasing the middle process earlier would
      // test a case the program can't recognise.
      while (!hasThread(orphan.engine, "viza.parent") && Steady::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(write(orphan.release, "x", 1), 1);
      // Once the middle process has been reaped, the engine has lost its parent and belongs to
      // this process.
      ASSERT_EQ(waitpid(orphan.middle, nullptr, 0), orphan.middle);
    }
    // In the start-up round the program may end before it listens. The read then stops at the end
    // of the output without a failure, so both rounds can share it.
    const std::vector<nlohmann::json> events = readEventsUntil(orphan.events, kListening);
    if (!exitAtOnce) {
      ASSERT_TRUE(awaitTapRun().has_value());
      ASSERT_EQ(write(orphan.release, "x", 1), 1);
      ASSERT_EQ(waitpid(orphan.middle, nullptr, 0), orphan.middle);
    }
    const std::optional<int> status = reapWithin(orphan.engine, kStopLimit);
    // The assertion after this leaves the test, so a surviving engine is killed and reaped first.
    if (!status) {
      ::kill(orphan.engine, SIGKILL);
      waitpid(orphan.engine, nullptr, 0);
    }
    ASSERT_TRUE(status.has_value()) << "voice_engine outlived its parent by a second";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    // A tool stopped while it was starting may not have written its record.
    for (const auto& [tap, args] : tapRuns()) {
      EXPECT_TRUE(goneWithin(tap, kStopLimit)) << "loopback_capture " << tap << " left running";
    }
    // After the start-up events only the levels of the tap's silent audio follow.
    std::string rest;
    char chunk[256];
    // The engine has been reaped, so this reads on to the end of the output. It begins right after
    // the last line taken by readEventsUntil, since that function reads no further.
    for (ssize_t got; (got = read(orphan.events, chunk, sizeof chunk)) > 0;)
      rest.append(chunk, got);
    for (size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1)) {
      const std::string type = nlohmann::json::parse(rest.substr(0, end)).value("type", "");
      EXPECT_TRUE(type == "level" || type == "telemetry") << rest.substr(0, end);
    }
    // Complete lines were cut off in the loop above; what is left would be a line broken off by
    // the exit.
    EXPECT_EQ(rest, "") << "a partial line";
    EXPECT_FALSE(events.empty());
    close(orphan.events);
    close(orphan.release);
  }
  // The setting covers the whole test process, so it is taken back for the tests that follow.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Start-up needs a model, finds none on disk and can't download one. The program must then report
// the error and exit by itself, without any signal.
TEST_F(LiveProgram, NoModelFolderAndAnUnreachableServerEndWithStatusOne) {
  base::SpawnOptions spawn = options({"--no-save", "--model-tier", "korv-omega"});
  spawn.env["QUENDA_MODEL_BASE_URL"] = "http://127.0.0.1:" + std::to_string(closedPort());
  spawn.unset_env.clear();
  spawn.pipe_stdin = false;
  base::Result<base::ChildProcess::Output> run = base::run_process(spawn, kRunLimit);
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  EXPECT_TRUE(run->status.exited);
  EXPECT_EQ(run->status.code, 1) << run->err;
  std::vector<nlohmann::json> events;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  const std::vector<std::string> texts = messages(events);
  // At least two messages, so that front() and back() are different events and the error really
  // follows the preparing status.
  ASSERT_GE(texts.size(), 2u) << run->out;
  EXPECT_EQ(texts.front(), "status: 음성 인식 준비 중…");
  EXPECT_EQ(texts.back(), "error: 모델 폴더를 찾을 수 없습니다.");
  // A started session announces its choice in a "models" event, so the absence of one shows that
  // loading failed first.
  for (const nlohmann::json& e : events) EXPECT_NE(e["type"], "models") << "no session started";
}

TEST_F(LiveProgram, IsolatedPidsReachTheToolAndTheStatusLine) {
  base::Result<base::ChildProcess> child = base::ChildProcess::spawn(options(
      {"--no-save", "--model-tier", "apple-ane", "--source", "system", "--pids", "123,456"}));
  ASSERT_TRUE(child.has_value()) << child.error().describe();
  // The exact list also proves that nothing else with a message was sent before listening. The
  // "models" event carries no msg and so doesn't show up.
  const std::vector<std::string> texts = messages(readEventsUntil(child->stdout_fd(), kListening));
  EXPECT_EQ(texts, (std::vector<std::string>{"status: 자동 기록 저장 꺼짐 (파일 미저장)",
                                             "status: 시스템: macOS 시스템 오디오 탭 (격리 PID "
                                             "[123, 456])",
                                             std::string("status: ") + kListening}));
  // The listening event doesn't prove that the tool has written its record yet, so the test waits
  // before it reads front().
  ASSERT_TRUE(awaitTapRun().has_value());
  EXPECT_EQ(tapRuns().front().second, "--pids\n123,456");
  child->terminate();
  EXPECT_EQ(waitWithLimit(*child).code, 0);
}

// Puts decoy tools in four tempting places and removes the right one. The program must report the
// tool as absent instead of running a decoy.
TEST_F(LiveProgram, ToolsAreFoundOnlyBesideTheResolvedExecutable) {
  // Elsewhere-placed copies are not used: the home cache, a Resources folder, the folder of a
  // link to the program, the current folder.
  fs::remove(bin_ / "loopback_capture");
  installTool(kFakeTools / "fake_loopback_capture.py", home_ / ".cache/quenda/loopback_capture");
  installTool(kFakeTools / "fake_loopback_capture.py", temp_.path() / "Resources/loopback_capture");
  const fs::path linkFolder = temp_.path() / "linked";
  installTool(kFakeTools / "fake_loopback_capture.py", linkFolder / "loopback_capture");
  // Starting through this link tells the two folders apart: the link's folder has a tap, the
  // folder of the file it resolves to has none.
  fs::create_symlink(bin_ / "voice_engine", linkFolder / "voice_engine");
  base::SpawnOptions spawn =
      options({"--no-save", "--model-tier", "apple-ane", "--source", "system"},
              linkFolder / "voice_engine");
  // The current folder also holds a decoy, so a lookup by bare relative name would be noticed.
  spawn.working_dir = linkFolder.string();
  base::Result<base::ChildProcess> child = base::ChildProcess::spawn(spawn);
  ASSERT_TRUE(child.has_value()) << child.error().describe();
  const std::vector<std::string> texts = messages(readEventsUntil(child->stdout_fd(), kListening));
  // The three messages are the saving status, the tool error and listening: a session without its
  // tap still starts.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "error: 시스템 오디오 캡처 도우미(loopback_capture)를 찾을 수 없습니다.");
  child->terminate();
  EXPECT_EQ(waitWithLimit(*child).code, 0);
  // Confirms from the record folder that no decoy was run, not merely that an error was reported.
  EXPECT_TRUE(tapRuns().empty());
}

// The dictation tool called directly, with its environment set for this process's children.
class DictationTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "the fake tool needs /usr/bin/python3";
    tool_ = (temp_.path() / "bin/system_dictation").string();
    installTool(kFakeTools / "fake_system_dictation.py", tool_);
    logs_ = temp_.path() / "logs";
    speech_ = temp_.path() / "tmp";
    fs::create_directories(logs_);
    fs::create_directories(speech_);
    setenv("FAKE_TOOL_LOG_DIR", logs_.c_str(), 1);
    // The helper puts its WAV file here, so the test can check an otherwise empty folder. temp_
    // was created earlier, when the fixture was built, and so lies outside this folder.
    setenv("TMPDIR", speech_.c_str(), 1);
  }
  void TearDown() override {
    // These variables belong to the whole test process; left set, they would change the tool's
    // mode or the temporary folder in later tests.
    for (const char* name :
         {"FAKE_TOOL_LOG_DIR", "TMPDIR", "FAKE_DICTATION_MODE", "FAKE_DICTATION_TEXT"}) {
      unsetenv(name);
    }
  }
  // Reads the record and deletes it, so the next call reports only a new run. nullopt means the
  // tool has not run since the last call.
  std::optional<nlohmann::json> record() {
    const fs::path path = logs_ / "system_dictation.json";
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path);
    nlohmann::json value = nlohmann::json::parse(in);
    fs::remove(path);
    return value;
  }
  bool speechFolderEmpty() const { return fs::is_empty(speech_); }

  TempFolder temp_;
  std::string tool_;
  fs::path logs_, speech_;
};

TEST_F(DictationTool, SpeechGoesToAPrivateWavAndTheTextComesBack) {
  struct Case {
    const char* language;
    const char* locale;
  };
  const Case cases[] = {{"English", "en-US"},
                        {"Japanese", "ja-JP"},
                        {"Chinese", "zh-CN"},
                        {"Korean", "ko-KR"},
                        {"auto", "ko-KR"}};
  // Exactly the shortest accepted length; one sample fewer is refused, as the failure test shows.
  std::vector<float> samples(viza::kDictationMinSamples, 0.0f);
  const std::vector<float> head = {1.5f, -1.5f, 0.5f, -0.5f, 0.25f, 0.0f, -1.0f, 1.0f};
  // Samples are limited to -1..1, multiplied by 32767 and cut toward zero: 1.5 gives 32767, 0.5
  // gives 16383.5 and so 16383, and 0.25 gives 8191.
  const std::vector<int> headExpected = {32767, -32767, 16383, -16383, 8191, 0, -32767, 32767};
  std::copy(head.begin(), head.end(), samples.begin());
  // The surrounding spaces and line breaks must be trimmed from the result, while the space inside
  // the text stays.
  setenv("FAKE_DICTATION_TEXT", "\n  안녕하세요, 반갑습니다 \n", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(viza::runAppleSpeechHelper(tool_, samples, c.language), "안녕하세요, 반갑습니다");
    const std::optional<nlohmann::json> seen = record();
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ((*seen)["args"].size(), 3u);
    EXPECT_EQ((*seen)["args"][0], "--locale");
    EXPECT_EQ((*seen)["args"][1], c.locale);
    const std::string file = (*seen)["args"][2];
    EXPECT_EQ(fs::path(file).parent_path(), speech_);
    EXPECT_EQ(fs::path(file).filename().string().rfind("quenda_sf_", 0), 0u) << file;
    EXPECT_FALSE(seen->contains("read_error")) << (*seen)["read_error"];
    // Recorded by the tool while the file existed: recorded speech is readable by its owner only.
    EXPECT_EQ((*seen)["mode"], 0600);
    EXPECT_EQ((*seen)["rate"], 16000);
    EXPECT_EQ((*seen)["channels"], 1);
    EXPECT_EQ((*seen)["width"], 2);
    EXPECT_EQ((*seen)["frames"], samples.size());
    // The record holds just the first eight samples, which is why the test values sit at the front
    // of the buffer.
    EXPECT_EQ((*seen)["samples"].get<std::vector<int>>(), headExpected);
    EXPECT_TRUE(speechFolderEmpty()) << "the WAV file is removed after the call";
  }
}

TEST_F(DictationTool, FailuresGiveNoTextAndLeaveNoFile) {
  const std::vector<float> samples(viza::kDictationMinSamples, 0.1f);
  for (const char* mode : {"fail", "garbage"}) {
    SCOPED_TRACE(mode);
    setenv("FAKE_DICTATION_MODE", mode, 1);
    EXPECT_EQ(viza::runAppleSpeechHelper(tool_, samples, "Korean"), "");
    // Separates a failure inside the tool from a call that never started it; both give empty text.
    EXPECT_TRUE(record().has_value()) << "the tool ran";
    EXPECT_TRUE(speechFolderEmpty());
  }
  // Too short: the tool is not started at all.
  unsetenv("FAKE_DICTATION_MODE");
  const std::vector<float> shortSamples(viza::kDictationMinSamples - 1, 0.1f);
  EXPECT_EQ(viza::runAppleSpeechHelper(tool_, shortSamples, "Korean"), "");
  // record() consumed the earlier runs, so a record here could only come from the call with too
  // few samples.
  EXPECT_FALSE(record().has_value());
  // A missing tool.
  EXPECT_EQ(viza::runAppleSpeechHelper((temp_.path() / "none").string(), samples, "Korean"), "");
  EXPECT_TRUE(speechFolderEmpty());
}

TEST_F(DictationTool, AToolThatHangsIsKilledAtTheLimit) {
  setenv("FAKE_DICTATION_MODE", "hang", 1);
  const std::vector<float> samples(viza::kDictationMinSamples, 0.1f);
  // The explicit 500 ms replaces the helper's default limit and keeps the test short.
  EXPECT_EQ(viza::runAppleSpeechHelper(tool_, samples, "Korean", 500ms), "");
  const std::optional<nlohmann::json> seen = record();
  ASSERT_TRUE(seen.has_value()) << "the tool ran";
  // The pid comes from the record, which the tool wrote before it hung. A killed but unreaped
  // child would still answer kill, so this checks both steps.
  EXPECT_TRUE(processGone((*seen)["pid"].get<pid_t>())) << "killed and reaped";
  EXPECT_TRUE(speechFolderEmpty());
}

}  // namespace
