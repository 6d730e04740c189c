/*
 * Runs real programs such as sh, cat and sleep to check how ChildProcess starts them, carries
 * their input and output, stops them and reaps them. Tests either use run_process, which does it
 * all under a time limit, or keep a spawned ChildProcess and drive its pipes, signals and waits
 * step by step. Linux's /proc gives the outside view of descriptors and signal masks. The kill()
 * defined here counts signals to one watched pid. Tests that change process-wide state, such as
 * signal handling or the environment, undo it before their assertions on the results can return
 * early.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/os_error.h"

// Records kill(2) calls aimed at one pid, then passes them on. Lets a test see that a reaped
// child's pid is never signalled.
namespace {
// Zero means that no pid is watched; kill() below never matches it because it requires a positive
// pid.
std::atomic<pid_t> watched_pid{0};
std::atomic<int> signals_to_watched{0};
}  // namespace

// With C linkage this definition takes the place of the C library's kill() for the test binary. It
// goes on with a raw system call because calling kill() here would recurse. syscall() also returns
// -1 and sets errno on failure, so callers see the usual result.
extern "C" int kill(pid_t pid, int signal_number) noexcept {
  if (pid > 0 && pid == watched_pid.load()) ++signals_to_watched;
  return static_cast<int>(::syscall(SYS_kill, pid, signal_number));
}

namespace base {
namespace {

using std::chrono::milliseconds;
constexpr size_t kMiB = size_t{1} << 20;

// The script is one argument to sh, so the child is the shell itself. Scripts that say exec
// replace that shell, which makes signals sent to the child's pid reach the final program
// directly.
SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

std::string describe(const Result<ChildProcess::Output>& result) {
  return result ? "ok" : result.error().describe();
}

// A private folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "child-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Entries in /proc/PID/fd are named by descriptor number. The child must not have been reaped yet,
// since its folder then disappears and the iterator throws.
std::set<int> open_fds_of(pid_t pid) {
  std::set<int> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

TEST(ChildProcess, ArgumentsReachTheProgramWithoutAShell) {
  // A shell would alter many of these: it would expand $HOME and *, run `id`, split at the space
  // and drop the empty argument.
  const std::vector<std::string> args = {
      "plain", "two words", "$HOME", "; rm -rf /", "'quoted'", "\"double\"", "`id`", "*", "", "é"};
  SpawnOptions options;
  // printf repeats its format for each remaining argument, which gives one bracketed line per
  // argument and makes the empty one visible as []. The doubled backslash leaves the newline
  // escape for printf to interpret.
  options.argv = {"printf", "[%s]\\n"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto result = run_process(options, std::chrono::seconds(20));
  ASSERT_TRUE(result) << describe(result);
  std::string expected;
  for (const auto& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(result->out, expected);
  EXPECT_TRUE(result->status.success());
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
  };
  // $$ is the shell's own pid, so the last three scripts end themselves by a signal. In that case
  // code is -1, which keeps it apart from every real exit status from 0 to 255.
  const std::vector<Case> cases = {
      {"exit 0", true, 0, 0},
      {"exit 3", true, 3, 0},
      {"exit 255", true, 255, 0},
      {"kill -TERM $$", false, -1, SIGTERM},
      {"kill -KILL $$", false, -1, SIGKILL},
      {"kill -SEGV $$", false, -1, SIGSEGV},
  };
  for (const Case& c : cases) {
    auto result = run_process(shell(c.script), std::chrono::seconds(20));
    ASSERT_TRUE(result) << c.script << ": " << describe(result);
    EXPECT_EQ(result->status.exited, c.exited) << c.script;
    EXPECT_EQ(result->status.code, c.code) << c.script;
    EXPECT_EQ(result->status.signal, c.signal) << c.script;
    EXPECT_EQ(result->status.success(), c.exited && c.code == 0) << c.script;
  }
}

TEST(ChildProcess, OutputFarBeyondAPipeOnBothStreamsNeverDeadlocks) {
  // Each script writes 1 MiB of numbered lines to stdout and 1 MiB to stderr; the order
  // decides which pipe fills first while the other is still empty.
  const std::string out = "yes out | head -c 1048576";
  const std::string err = "yes err | head -c 1048576 >&2";
  // The first two scripts fill one stream completely before touching the other. A reader that
  // drained stdout to its end before looking at stderr would hang on the second, with the child
  // stuck on a full stderr pipe.
  const std::vector<std::string> scripts = {
      out + "; " + err,
      err + "; " + out,
      "(" + out + ") & (" + err + ") & wait",
  };
  for (const std::string& script : scripts) {
    SpawnOptions options = shell(script);
    options.pipe_stderr = true;
    auto result = run_process(options, std::chrono::seconds(60));
    ASSERT_TRUE(result) << script << ": " << describe(result);
    ASSERT_EQ(result->out.size(), kMiB) << script;
    ASSERT_EQ(result->err.size(), kMiB) << script;
    // "out" and "err" share no letters, so one stray byte from the other stream is found. The size
    // checks above cover lost or repeated data.
    EXPECT_EQ(result->out.find_first_not_of("out\n"), std::string::npos) << script;
    EXPECT_EQ(result->err.find_first_not_of("er\n"), std::string::npos) << script;
    EXPECT_TRUE(result->status.success()) << script;
  }
}

TEST(ChildProcess, MergedStderrArrivesOnStdout) {
  SpawnOptions options = shell("echo one; echo two >&2; echo three");
  // With both streams on one pipe the order of the three writes is kept, which two separate pipes
  // could not show.
  options.merge_stderr_into_stdout = true;
  auto result = run_process(options, std::chrono::seconds(20));
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->out, "one\ntwo\nthree\n");
  EXPECT_EQ(result->err, "");
}

TEST(ChildProcess, StdinIsDevNullUnlessPiped) {
  // readlink shows what descriptor 0 is, and cat ends at once because /dev/null is at end of file.
  // An inherited terminal would leave cat waiting.
  auto result = run_process(shell("readlink /proc/self/fd/0; cat"), std::chrono::seconds(20));
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->out, "/dev/null\n");
}

TEST(ChildProcess, PipedStdinCarriesEverythingWritten) {
  SpawnOptions options;
  options.argv = {"wc", "-c"};
  options.pipe_stdin = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().describe();
  ASSERT_NE(child->stdin_fd(), -1);
  // 3 MiB is far more than a pipe holds, so the write has to continue as wc reads. This cannot
  // deadlock, because wc prints nothing before its input ends.
  ASSERT_TRUE(child->write_stdin(std::string(3 * kMiB, 'x')));
  auto result = child->read_all_and_wait(std::chrono::seconds(20));  // closes stdin first
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(std::stoul(result->out), 3 * kMiB);
  EXPECT_EQ(child->stdin_fd(), -1);
}

TEST(ChildProcess, WritingToAChildThatHasGoneFailsInsteadOfKillingUs) {
  SpawnOptions options;
  options.argv = {"true"};
  options.pipe_stdin = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().describe();
  // Waiting first makes sure that the reading end is gone, so the write fails every time and does
  // not depend on timing.
  child->wait();
  // SIGPIPE is at its default here, so an unguarded write would end the test binary.
  auto written = child->write_stdin(std::string(kMiB, 'x'));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("Broken pipe"), std::string::npos)
      << written.error().describe();
  sigset_t pending;
  // Blocking SIGPIPE around the write is not enough: the signal would stay pending and strike once
  // it was unblocked, so it must be gone as well.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";

  SpawnOptions no_pipe;
  no_pipe.argv = {"true"};
  auto other = ChildProcess::spawn(no_pipe);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->write_stdin("x"));
}

TEST(ChildProcess, AProgramThatCannotStartIsAnErrorNamingIt) {
  TempDir dir;
  struct Case {
    std::string program;
    int code;
  };
  // The bare name is looked up in PATH, while the other two contain a slash and are used as they
  // are. Each failure has to come back from spawn itself, not as an exit status later.
  const std::vector<Case> cases = {
      {"no-such-program-anywhere", kNotFound},
      {"/no/such/folder/program", kNotFound},
      {dir.path(), kOsFailure},  // a folder: permission denied
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    options.argv = {c.program, "--flag"};
    auto child = ChildProcess::spawn(options);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().code, c.code) << child.error().describe();
    EXPECT_NE(child.error().message.find(c.program), std::string::npos) << child.error().describe();
  }
}

TEST(ChildProcess, RefusesOptionsItCannotPassOnFaithfully) {
  // The first case stays as it is, with an empty argv.
  std::vector<SpawnOptions> cases(4);
  cases[1].argv = {""};
  // The explicit length keeps the NUL inside the string. Programs receive C strings, so echo would
  // see only "a".
  cases[2].argv = {"echo", std::string("a\0b", 3)};
  cases[3].argv = {"env"};
  // The environment stores NAME=value, so this entry would be read back as BAD with the value
  // "NAME=x".
  cases[3].env = {{"BAD=NAME", "x"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(ChildProcess::spawn(cases[i])) << "case " << i;
  }
}

TEST(ChildProcess, ChildGetsDefaultSignalsAndAnEmptyMaskWhateverWeHave) {
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  // A blocked mask and ignored signals both survive exec, so without a reset in the child they
  // would show up in the program it runs.
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  auto masks =
      run_process(shell("grep -E '^Sig(Blk|Ign)' /proc/self/status"), std::chrono::seconds(20));
  // A writer into a closed pipe must die of SIGPIPE, not report EPIPE on stderr.
  SpawnOptions pipeline = shell("yes | head -n 1");
  pipeline.pipe_stderr = true;
  auto piped = run_process(pipeline, std::chrono::seconds(20));

  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests with the changed mask and handler.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(masks) << describe(masks);
  // Each mask is 16 hex digits with one bit per signal, so all zeros means that nothing is blocked
  // or ignored.
  EXPECT_EQ(masks->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ASSERT_TRUE(piped) << describe(piped);
  EXPECT_EQ(piped->out, "y\n");
  EXPECT_EQ(piped->err, "");
}

TEST(ChildProcess, OnlyTheStandardDescriptorsReachTheChild) {
  // Descriptors opened without close-on-exec, as a careless library would.
  const int leaky_file = ::open("/dev/null", O_RDONLY);
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  struct Case {
    bool in, out, err;
  };
  // The three combinations check that 0, 1 and 2 are open in the child whether or not they are
  // pipes, and that our own ends of the pipes do not leak into it.
  for (const Case& c :
       {Case{false, false, false}, Case{true, true, true}, Case{true, false, true}}) {
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    options.pipe_stdin = c.in;
    options.pipe_stdout = c.out;
    options.pipe_stderr = c.err;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error().describe();
    // The program's own start-up (its loader reading libraries) opens descriptors for a moment,
    // so wait for the table to settle; a leaked descriptor never goes away and still fails.
    std::set<int> fds = open_fds_of(child->pid());
    // Waits at most 200 * 10 ms = 2 s.
    for (int tries = 0; tries < 200 && fds != std::set<int>{0, 1, 2}; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fds = open_fds_of(child->pid());
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    const auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/fd/0");
    // The link of a pipe reads "pipe:" followed by its inode number, and rfind from position 0
    // tests for that prefix only.
    EXPECT_EQ(target.string().rfind("pipe:", 0) == 0, c.in) << target;
    child->kill();
    EXPECT_EQ(child->wait().signal, SIGKILL);
  }
  ::close(leaky_file);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
}

std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> vars;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first '=', so a value may contain more of them: "CHILD_TEST_ADDED=a = b; $x"
    // gives the value "a = b; $x". A line without '=' is skipped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

TEST(ChildProcess, EnvironmentIsOursWithOverridesAndRemovals) {
  ::setenv("CHILD_TEST_KEEP", "kept", 1);
  ::setenv("CHILD_TEST_REPLACE", "old", 1);
  ::setenv("CHILD_TEST_REMOVE", "gone", 1);
  SpawnOptions options;
  options.argv = {"env"};
  options.env = {{"CHILD_TEST_REPLACE", "new"}, {"CHILD_TEST_ADDED", "a = b; $x"}};
  // Removing a variable that was never set must not be an error.
  options.unset_env = {"CHILD_TEST_REMOVE", "CHILD_TEST_NEVER_SET"};
  auto result = run_process(options, std::chrono::seconds(20));
  ::unsetenv("CHILD_TEST_KEEP");
  ::unsetenv("CHILD_TEST_REPLACE");
  ::unsetenv("CHILD_TEST_REMOVE");
  ASSERT_TRUE(result) << describe(result);
  const auto vars = parse_env(result->out);
  // count() is asked first because at() throws for a missing key; this way the check fails with a
  // readable comparison.
  EXPECT_EQ(vars.count("CHILD_TEST_KEEP") ? vars.at("CHILD_TEST_KEEP") : "", "kept");
  EXPECT_EQ(vars.count("CHILD_TEST_REPLACE") ? vars.at("CHILD_TEST_REPLACE") : "", "new");
  EXPECT_EQ(vars.count("CHILD_TEST_ADDED") ? vars.at("CHILD_TEST_ADDED") : "", "a = b; $x");
  EXPECT_EQ(vars.count("CHILD_TEST_REMOVE"), 0u);
  EXPECT_EQ(vars.count("PATH"), 1u);
}

TEST(ChildProcess, AReplacedPathIsTheOneSearched) {
  TempDir dir;
  const std::string script = dir.path() + "/only-in-this-folder";
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // anything runs it.
  std::ofstream(script) << "#!/bin/sh\necho found\n";
  ::chmod(script.c_str(), 0755);

  SpawnOptions options;
  options.argv = {"only-in-this-folder"};
  // Our own PATH does not contain the new folder, so finding the script later can only come from
  // the replaced PATH.
  EXPECT_FALSE(ChildProcess::spawn(options));
  // The first folder does not exist, and the search has to go on past it.
  options.env = {{"PATH", "/nonexistent:" + dir.path() + ":/usr/bin:/bin"}};
  auto result = run_process(options, std::chrono::seconds(20));
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->out, "found\n");
  options.env = {{"PATH", "/nonexistent"}};
  auto missing = ChildProcess::spawn(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kNotFound);
}

TEST(ChildProcess, RunsInTheWorkingFolderGiven) {
  TempDir dir;
  SpawnOptions options;
  options.argv = {"pwd", "-P"};
  options.working_dir = dir.path();
  auto result = run_process(options, std::chrono::seconds(20));
  ASSERT_TRUE(result) << describe(result);
  // pwd -P prints the path with symlinks resolved, so the expected path is resolved too, in case
  // the temporary folder is reached through a link.
  EXPECT_EQ(result->out, std::filesystem::canonical(dir.path()).string() + "\n");
  options.working_dir = dir.path() + "/missing";
  auto missing = ChildProcess::spawn(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kNotFound);
  // The message must name the missing folder, not just the program, which does exist.
  EXPECT_NE(missing.error().message.find(options.working_dir), std::string::npos)
      << missing.error().describe();
}

TEST(ChildProcess, TerminateThenTheTimeLimitStopsAChildIgnoringSigterm) {
  struct Case {
    std::string script;
    bool timed_out;
    int signal;
  };
  // An ignored signal stays ignored across exec, so the first sleep survives SIGTERM and only the
  // time limit ends it, with SIGKILL. The second dies of the SIGTERM.
  const std::vector<Case> cases = {
      {"trap '' TERM; echo ready; exec sleep 30", true, SIGKILL},
      {"echo ready; exec sleep 30", false, SIGTERM},
  };
  for (const Case& c : cases) {
    auto child = ChildProcess::spawn(shell(c.script));
    ASSERT_TRUE(child) << child.error().describe();
    char ready[6] = {};
    // "ready\n" is 6 bytes. Reading it first makes sure that the trap is in place; a SIGTERM sent
    // earlier could end the shell before it ignores the signal.
    ASSERT_EQ(::read(child->stdout_fd(), ready, sizeof ready), 6) << c.script;
    child->terminate();
    ChildProcess::Output partial;
    auto result = child->read_all_and_wait(milliseconds(300), &partial);
    ASSERT_EQ(!result, c.timed_out) << c.script << ": " << describe(result);
    // After a timeout the result holds only an error, so the exit status is taken from partial.
    const ExitStatus status = result ? result->status : partial.status;
    if (!result) {
      EXPECT_EQ(result.error().code, ChildProcess::kTimedOut);
    }
    EXPECT_FALSE(status.exited) << c.script;
    EXPECT_EQ(status.signal, c.signal) << c.script;
    EXPECT_EQ(child->wait().signal, c.signal) << "wait() is idempotent";
  }
}

TEST(ChildProcess, TimeLimitKeepsWhatWasReadSoFar) {
  struct Case {
    std::string script;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"echo partial; echo more >&2; exec sleep 30", "partial\n"},
      // Output closed early, the child still running: the limit still applies.
      {"echo closed; exec sleep 30 >&- 2>&-", "closed\n"},
  };
  for (const Case& c : cases) {
    SpawnOptions options = shell(c.script);
    options.pipe_stderr = true;
    ChildProcess::Output partial;
    auto result = run_process(options, milliseconds(300), &partial);
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error().code, ChildProcess::kTimedOut) << result.error().describe();
    EXPECT_NE(result.error().message.find("/bin/sh"), std::string::npos);
    // The text written to stderr must not appear here, and the output read before the limit must
    // survive the kill.
    EXPECT_EQ(partial.out, c.out) << c.script;
    EXPECT_EQ(partial.status.signal, SIGKILL) << c.script;
  }
}

TEST(ChildProcess, AChildFinishingWithinTheLimitSucceeds) {
  auto result = run_process(shell("sleep 0.1; echo done"), std::chrono::seconds(30));
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->out, "done\n");
}

TEST(ChildProcess, AReapedPidIsNeverSignalled) {
  SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  // The pid is known only after spawn, so counting starts here, and the counter is cleared before
  // the first signal of interest.
  watched_pid = child->pid();
  signals_to_watched = 0;
  child->terminate();  // still running: this one is sent
  EXPECT_EQ(child->wait().signal, SIGTERM);
  // Exactly one: terminate() signals the running child, and wait() adds none.
  EXPECT_EQ(signals_to_watched, 1);
  child->terminate();
  child->kill();
  EXPECT_EQ(signals_to_watched, 1) << "a reaped pid was signalled";
  // Stops the counting, since a later test may get the same pid for its own child.
  watched_pid = 0;
}

// The kernel hands out the next pid after ns_last_pid; writing it lets the test make a new
// process take a reaped child's pid.
bool set_last_pid(pid_t pid) {
  std::ofstream file("/proc/sys/kernel/ns_last_pid");
  file << pid;
  // The stream buffers the number, so a refused write shows in its state only after the flush.
  // Without the needed permission the function returns false.
  file.flush();
  return static_cast<bool>(file);
}

TEST(ChildProcess, KillAfterReapSparesAProcessThatReusedThePid) {
  constexpr int kAttempts = 50;
  SpawnOptions cat;
  cat.argv = {"cat"};
  cat.pipe_stdin = true;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SpawnOptions quick;
    quick.argv = {"true"};
    auto first = ChildProcess::spawn(quick);
    ASSERT_TRUE(first);
    first->wait();
    const pid_t reused = first->pid();
    // The kernel continues from the number written, so reused - 1 makes reused the next candidate.
    if (!set_last_pid(reused - 1)) {
      GTEST_SKIP() << "cannot write /proc/sys/kernel/ns_last_pid to reuse a pid";
    }
    // cat stays alive while its stdin is open and echoes what it gets, so it can later show that
    // it is still running.
    auto second = ChildProcess::spawn(cat);
    ASSERT_TRUE(second);
    if (second->pid() != reused) continue;  // another process took it first; try again
    first->kill();
    first->terminate();
    ASSERT_TRUE(second->write_stdin("ping\n"));
    char echoed[5] = {};
    // A killed cat would close its end of the pipe and the read would return 0 instead of 5.
    ASSERT_EQ(::read(second->stdout_fd(), echoed, sizeof echoed), 5)
        << "the process that reused the pid was killed";
    EXPECT_EQ(std::string(echoed, 5), "ping\n");
    // An empty result means that the second child has not ended, even after both signals were
    // requested through the first object.
    EXPECT_FALSE(second->try_wait());
    return;
  }
  GTEST_SKIP() << "other processes kept taking the pid";
}

TEST(ChildProcess, TerminateFromAnotherThreadReachesAWaitingChild) {
  SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  auto waiter = std::async(std::launch::async, [&] { return child->wait(); });
  std::this_thread::sleep_for(milliseconds(50));  // let the waiter block
  auto terminator = std::async(std::launch::async, [&] { child->terminate(); });
  // If terminate() is stuck, the child is killed directly by pid. Both futures wait for their
  // threads when destroyed, so without this the failing test would hang until the sleep ends.
  if (terminator.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    FAIL() << "terminate() blocked behind wait()";
  }
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get().signal, SIGTERM);
}

TEST(ChildProcess, TryWaitReportsOnlyAfterTheChildEnds) {
  SpawnOptions options;
  options.argv = {"cat"};
  options.pipe_stdin = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->try_wait());
  // Closing stdin gives cat its end of file, so it exits by itself with status 0.
  child->close_stdin();
  std::optional<ExitStatus> status;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 2 ms because try_wait() does not block; the deadline turns a child that never ends
  // into a failure and not an endless loop.
  while (!(status = child->try_wait()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // try_wait() has already reaped the child, so this has to return the status kept from then.
  EXPECT_TRUE(child->wait().success());
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    options.pipe_stdin = true;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  int status;
  // -1 with ECHILD means that no such child is left. One still running would give 0, and one that
  // had ended without being reaped would give its pid.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the child was not reaped";
}

TEST(ChildProcess, MovingKeepsOneOwner) {
  SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto spawned = ChildProcess::spawn(options);
  ASSERT_TRUE(spawned);
  const pid_t pid = spawned->pid();
  std::optional<ChildProcess> owner;
  {
    ChildProcess moved = std::move(*spawned);
    // A moved-from object reports -1 and so no longer refers to the child, which is why its
    // destructor leaves the process alone.
    EXPECT_EQ(spawned->pid(), -1);
    owner.emplace(std::move(moved));
  }  // the moved-from objects must not kill the child
  EXPECT_EQ(owner->pid(), pid);
  EXPECT_FALSE(owner->try_wait());

  auto replacement = ChildProcess::spawn(options);
  ASSERT_TRUE(replacement);
  *owner = std::move(*replacement);  // the child owned before is killed and reaped
  int status;
  // The child first owned must be gone by now, as the assignment has to reap it before taking over
  // the replacement.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  owner->kill();
  EXPECT_EQ(owner->wait().signal, SIGKILL);
}

TEST(ChildProcess, WaitDoesNotHangWhenChildrenAreReapedForUs) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // While SIGCHLD is ignored the kernel discards exit statuses, so a wait for the child ends with
  // ECHILD and cannot tell how it ended.
  sigaction(SIGCHLD, &ignore, &old);
  SpawnOptions options;
  options.argv = {"true"};
  auto child = ChildProcess::spawn(options);
  std::optional<ExitStatus> status;
  if (child) status = child->wait();
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(child);
  ASSERT_TRUE(status);
  // The real status is lost, so the child must count neither as successful nor as killed by a
  // signal, although it exited with 0.
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->signal, 0);
}

}  // namespace
}  // namespace base
