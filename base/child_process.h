// Child processes, started without a shell. posix_spawn with an argument list; pipes are
// O_CLOEXEC; the child gets default signal dispositions and an empty signal mask; its stdin is
// /dev/null unless asked for a pipe; no descriptor but 0, 1 and 2 reaches it. Every child is
// reaped, and a reaped pid is never signalled.
// Thread rule: one ChildProcess is used by one thread at a time, except terminate()/kill(),
// which may be called from any thread while another waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up in PATH (the child's PATH when `env`
  // replaces it). No argument or variable may hold a NUL byte.
  std::vector<std::string> argv;
  // Variables set or overridden on top of this process's environment.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;  // variables removed from the child's environment
  bool pipe_stdin = false;             // else /dev/null
  bool pipe_stdout = true;             // else inherits ours
  bool pipe_stderr = false;            // else inherits ours
  bool merge_stderr_into_stdout = false;
  std::string working_dir;  // empty: ours
};

// How a reaped child ended.
struct ExitStatus {
  bool exited = false;  // true: exit code valid; false: killed by `signal`
  int code = -1;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills (SIGKILL) and reaps a child still running.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }    // -1 unless piped
  int stdout_fd() const { return stdout_fd_; }  // -1 unless piped
  int stderr_fd() const { return stderr_fd_; }  // -1 unless piped

  // Writes all bytes to the child's stdin (retrying short writes and EINTR). A child that has
  // closed its stdin gives an error (EPIPE), never a SIGPIPE in this process. Blocks while
  // the pipe is full: read its output on another thread if it answers while reading.
  Result<void> write_stdin(std::string_view bytes);
  void close_stdin();

  // Closes the child's stdin (when piped), reads its stdout (and stderr, when piped) to their
  // end, then reaps the child. With a limit, a child still running after it is killed
  // (SIGKILL) and reaped, and the result is an error with code kTimedOut. A read error also
  // kills and reaps the child. The overload with `partial` keeps what was read, and the status,
  // in *partial when it fails.
  struct Output {
    std::string out;
    std::string err;
    ExitStatus status;
  };
  Result<Output> read_all_and_wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  Result<Output> read_all_and_wait(std::optional<std::chrono::milliseconds> limit, Output* partial);

  // Reaps the child (blocking). Idempotent: later calls return the same status. A child
  // reaped behind our back (SIGCHLD ignored) reports exited = false and signal = 0.
  ExitStatus wait();
  // Non-blocking reap; nullopt while it still runs.
  std::optional<ExitStatus> try_wait();

  // Signals the child unless it has already been reaped (then does nothing).
  void terminate();  // SIGTERM
  void kill();       // SIGKILL

  static constexpr int kTimedOut = -110;

 private:
  ChildProcess() = default;
  void close_fds();
  // Records a status from waitpid; call with *reap_mutex_ held.
  void record_status_locked(int wait_status);
  void signal_unless_reaped(int signal_number);
  void kill_and_reap_if_running();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string program_;  // argv[0], for messages
  std::unique_ptr<std::mutex> reap_mutex_ = std::make_unique<std::mutex>();
  bool reaped_ = false;  // guarded by *reap_mutex_
  ExitStatus status_;    // guarded by *reap_mutex_
};

// Runs a program to its end and returns its output (stdout piped; stderr piped unless merged
// into stdout). Fails when it cannot start, on a read error, or with kTimedOut past the limit;
// the overload with `partial` keeps what was read in *partial on failure. A child that ends
// with a non-zero code is a success: look at Output::status.
Result<ChildProcess::Output> run_process(const SpawnOptions& options,
                                         std::optional<std::chrono::milliseconds> limit);
Result<ChildProcess::Output> run_process(const SpawnOptions& options,
                                         std::optional<std::chrono::milliseconds> limit,
                                         ChildProcess::Output* partial);

}  // namespace base
