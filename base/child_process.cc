/*
 * Starts programs through posix_spawn, carries bytes over their pipes and collects how they ended.
 * spawn() checks the options, prepares pipes, file actions, signal attributes and environment,
 * then passes our pipe ends to a ChildProcess. read_all_and_wait() drains those ends until the
 * child closes them and then turns to wait() or try_wait() for the status. Reaping and signalling
 * share *reap_mutex_ and reaped_, which is what lets another thread stop a child while its owner
 * waits.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/os_error.h"

extern char** environ;

namespace base {
namespace {

constexpr int kFirstUnstandardFd = 3;  // 0, 1, 2 are stdin, stdout, stderr
// 64 << 10 is 65536 bytes, the most taken from one pipe before poll() looks at both again.
constexpr size_t kReadChunk = size_t{64} << 10;
// Fallback wait step when the kernel offers no pidfd.
constexpr auto kExitPollStep = std::chrono::milliseconds(5);
constexpr std::string_view kDomain = "process";

using SteadyClock = std::chrono::steady_clock;

// Leaves -1 behind, so closing the same variable twice is harmless; the read loop also takes -1 to
// mean that a stream has ended.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes the descriptors it holds unless released.
struct FdSet {
  // Pointers, not values: the destructor must see what the variables hold at that moment, since
  // they are filled, closed and swapped after this set is built.
  std::vector<int*> fds;
  ~FdSet() {
    for (int* fd : fds) close_fd(*fd);
  }
};

// A pipe whose ends are close-on-exec and above the standard descriptors, so that setting up
// the child's 0, 1, 2 never overwrites one end with another.
Result<std::array<int, 2>> make_pipe() {
  std::array<int, 2> ends{-1, -1};
  // pipe2 sets close-on-exec in the same step, so a program started by another thread in between
  // cannot inherit the ends.
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(os_error("pipe", "", errno));
  for (int& end : ends) {
    // If this process runs with 0 and 1 closed, pipe2 may return just those; each is then
    // duplicated to the lowest free number from 3 up.
    if (end >= kFirstUnstandardFd) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, kFirstUnstandardFd);
    // Kept before close(), which may change errno.
    const int saved = errno;
    ::close(end);
    // Stored before the check: after a failure this slot is -1, so the loop below closes just the
    // other end.
    end = moved;
    if (moved < 0) {
      for (int& other : ends) close_fd(other);
      return std::unexpected(os_error("pipe", "", saved));
    }
  }
  return ends;
}

// glibc's sigfillset leaves out the two real-time signals it keeps for itself, and posix_spawn
// then leaves them ignored in the child; a program built on another C library would inherit
// them ignored. Their bits are set by hand so the child gets them at default too.
void add_reserved_signals(sigset_t* set) {
  constexpr int kFirstReserved = 32;  // SIGCANCEL, SIGSETXID: below glibc's SIGRTMIN
  constexpr size_t kBitsPerWord = sizeof(set->__val[0]) * CHAR_BIT;
  for (int sig = kFirstReserved; sig < SIGRTMIN; ++sig) {
    // Signal n sits in bit n - 1: with 64-bit words, signal 32 is bit 31 of word 0.
    const size_t bit = static_cast<size_t>(sig - 1);
    set->__val[bit / kBitsPerWord] |= 1UL << (bit % kBitsPerWord);
  }
}

// The system takes C strings, so a text with a NUL inside would reach the child cut short.
bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

Result<void> check_options(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) {
    return fail(std::string(kDomain), kOsFailure, "no program given");
  }
  for (const std::string& arg : options.argv) {
    if (has_nul(arg)) {
      return fail(std::string(kDomain), kOsFailure,
                  fmt::format("{}: an argument holds a NUL byte", options.argv[0]));
    }
  }
  for (const auto& [key, value] : options.env) {
    // A key "A=B" with value "c" would become "A=B=c", which the child reads as variable A.
    if (key.empty() || key.find('=') != std::string::npos || has_nul(key) || has_nul(value)) {
      return fail(std::string(kDomain), kOsFailure,
                  fmt::format("{}: invalid environment variable name or value", options.argv[0]));
    }
  }
  return ok();
}

// Our environment with the overrides applied and the removals taken out, as "KEY=value".
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::set<std::string> removed(options.unset_env.begin(), options.unset_env.end());
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // For an entry without '=', find() gives npos and the whole text is the key.
    const std::string key(text.substr(0, text.find('=')));
    // Overridden keys are skipped here and appended below, so the child does not get both the old
    // and the new value.
    if (removed.count(key) != 0 || options.env.count(key) != 0) continue;
    entries.emplace_back(text);
  }
  for (const auto& [key, value] : options.env) {
    // A key both set and unset ends up unset.
    if (removed.count(key) != 0) continue;
    entries.push_back(key + "=" + value);
  }
  return entries;
}

// Looks a bare program name up in the PATH the child will have, when the caller replaced it.
std::optional<std::string> search_path(const std::string& name, std::string_view path_value) {
  // Tries the folders in order: "/a::/b" gives "/a", then "." for the empty entry, then "/b", and
  // nullopt after the last one.
  for (;;) {
    const size_t end = path_value.find(':');
    const std::string_view folder = path_value.substr(0, end);
    std::string candidate(folder.empty() ? std::string_view(".") : folder);
    candidate.append("/").append(name);
    struct stat st {};
    // Folders can carry the execute permission too, so the regular-file test is needed beside
    // access().
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(end + 1);
  }
}

int remaining_ms(SteadyClock::time_point deadline) {
  // Rounded up, so 0.3 ms left gives 1 and a result of 0 means the deadline has been reached. The
  // clamp keeps a past deadline from turning negative, which poll() would take as no limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());

  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  // Closes whatever is still held on each return path; ends handed to the child object are -1 by
  // then.
  FdSet cleanup{{&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}};
  // Merging wins when both stderr options are set.
  const bool pipe_err = options.pipe_stderr && !options.merge_stderr_into_stdout;
  if (options.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in = *p;
  }
  if (options.pipe_stdout) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out = *p;
  }
  if (pipe_err) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    err = *p;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    // The copy made by dup2 does not carry close-on-exec, so it survives into the program while
    // the original end does not.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // File actions run in the order they were added, so stdout must already be in place when it is
  // copied to stderr.
  if (options.merge_stderr_into_stdout) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (pipe_err) {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  // Descriptors opened elsewhere without close-on-exec must not leak into the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, kFirstUnstandardFd);
  if (!options.working_dir.empty()) {
    // Runs before the program is executed, so a relative path such as "./tool" is looked up in the
    // new folder.
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Blocked and ignored signals are inherited across exec; without these attributes the child
  // would start with whatever this thread blocks and this process ignores.
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  add_reserved_signals(&all_signals);
  posix_spawnattr_setsigmask(&attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  // The mask and the default set take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // These pointers borrow from options.argv, which outlives the spawn call; the closing nullptr
  // marks the end of the list.
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const bool custom_env = !options.env.empty() || !options.unset_env.empty();
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (custom_env) {
    env_entries = child_environment(options);
    // Taken once env_entries is complete, because growing the vector would move the strings and
    // leave the pointers dangling.
    for (std::string& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  const std::string& program = options.argv[0];
  std::optional<std::string> resolved;
  const auto path_override = options.env.find("PATH");
  // posix_spawnp searches the PATH of this process, so a replaced PATH has to be searched by hand.
  if (program.find('/') == std::string::npos && path_override != options.env.end()) {
    resolved = search_path(program, path_override->second);
  }

  pid_t pid = -1;
  int rc;
  char** const env = custom_env ? envp.data() : environ;
  if (resolved) {
    // Only the file to execute is the resolved path; the child's argv[0] stays the name the caller
    // gave.
    rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attributes, argv.data(), env);
  } else if (path_override != options.env.end() && program.find('/') == std::string::npos) {
    // Not found in the replaced PATH: falling through to posix_spawnp could start a program from
    // our own PATH instead.
    rc = ENOENT;
  } else {
    rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), env);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, hence rc below and not errno.
  if (rc != 0) {
    // The child reports a failed chdir with the same errno as a missing program.
    struct stat folder {};
    if (!options.working_dir.empty() && ::stat(options.working_dir.c_str(), &folder) != 0) {
      return std::unexpected(
          os_error(fmt::format("spawn {} in", program), options.working_dir, errno));
    }
    return std::unexpected(os_error("spawn", program, rc));
  }

  ChildProcess child;
  child.pid_ = pid;
  child.program_ = program;
  // The child's ends must be closed here: while out[1] or err[1] stayed open in this process,
  // reading the other end would never reach end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  // The new object's descriptors are -1, so each swap also puts -1 where cleanup looks and keeps
  // it from closing the end just handed over.
  std::swap(child.stdin_fd_, in[1]);
  std::swap(child.stdout_fd_, out[0]);
  std::swap(child.stderr_fd_, err[0]);
  return child;
}

// The source is left with pid_ -1 and no mutex, which is why the methods test pid_ before they
// lock. reaped_ and status_ are read without the lock, so no other thread may be using the source
// during a move.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      program_(std::move(other.program_)),
      reap_mutex_(std::move(other.reap_mutex_)),
      reaped_(other.reaped_),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  // Must come before the members are replaced: it needs the old pid_ and mutex to end and reap the
  // child held so far.
  kill_and_reap_if_running();
  close_fds();
  pid_ = std::exchange(other.pid_, -1);
  stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  stdout_fd_ = std::exchange(other.stdout_fd_, -1);
  stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  program_ = std::move(other.program_);
  reap_mutex_ = std::move(other.reap_mutex_);
  reaped_ = other.reaped_;
  status_ = other.status_;
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap_if_running();
  close_fds();
}

void ChildProcess::close_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// With the write end gone the child reads end of file once it has taken what is left in the pipe.
void ChildProcess::close_stdin() {
  close_fd(stdin_fd_);
}

Result<void> ChildProcess::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) {
    return fail(std::string(kDomain), kOsFailure, fmt::format("{}: stdin is not a pipe", program_));
  }
  // A child that has gone raises SIGPIPE; keep it from killing us and report EPIPE instead.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The mask belongs to the calling thread, and SIGPIPE from a failed write is raised in the
  // thread that wrote.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending has another source and must still be pending afterwards, so it is
  // not consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  Result<void> result = ok();
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      if (saved == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        // Takes the SIGPIPE caused by this write off the pending set; otherwise it would be
        // delivered when the old mask returns.
        while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
      result = std::unexpected(os_error("write to", program_, saved));
      break;
    }
    // A write may take only part: with 60 of 100 bytes accepted, the next one starts at offset 60.
    written += static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

void ChildProcess::record_status_locked(int wait_status) {
  reaped_ = true;
  // Starts from the defaults, so an exit with 3 gives exited true, code 3, signal 0, and a SIGKILL
  // gives exited false, code -1, signal 9.
  status_ = ExitStatus{};
  if (WIFEXITED(wait_status)) {
    status_.exited = true;
    status_.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    status_.signal = WTERMSIG(wait_status);
  }
}

ExitStatus ChildProcess::wait() {
  if (pid_ <= 0) return status_;
  {
    std::lock_guard<std::mutex> lock(*reap_mutex_);
    if (reaped_) return status_;
  }
  // Block until it has ended without reaping it, so that terminate()/kill() from another
  // thread can still take the lock meanwhile and the pid stays ours until we reap below.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(*reap_mutex_);
  // Checked again because the lock was free while waiting.
  if (reaped_) return status_;
  int wait_status = 0;
  pid_t reaped;
  do {
    // The child has already ended by now, so the lock is not held for the length of its run.
    reaped = ::waitpid(pid_, &wait_status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid_) {
    record_status_locked(wait_status);
  } else {
    reaped_ = true;  // reaped elsewhere (SIGCHLD ignored): the status is lost
    status_ = ExitStatus{};
  }
  return status_;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  // Without a child this is a status and not nullopt, so a caller polling for the end does not
  // loop forever.
  if (pid_ <= 0) return status_;
  std::lock_guard<std::mutex> lock(*reap_mutex_);
  if (reaped_) return status_;
  int wait_status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &wait_status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  // With WNOHANG, 0 means that the child exists but has not ended.
  if (reaped == 0) return std::nullopt;
  if (reaped == pid_) {
    record_status_locked(wait_status);
  } else {
    reaped_ = true;
    status_ = ExitStatus{};
  }
  return status_;
}

void ChildProcess::signal_unless_reaped(int signal_number) {
  if (pid_ <= 0) return;
  // Reaping happens only under this lock, so an unreaped pid cannot have been reused.
  std::lock_guard<std::mutex> lock(*reap_mutex_);
  // A child that has ended but is not yet reaped still owns its pid, and signalling it has no
  // effect. The :: is needed because the member kill() hides the system call.
  if (!reaped_) ::kill(pid_, signal_number);
}

void ChildProcess::terminate() {
  signal_unless_reaped(SIGTERM);
}
void ChildProcess::kill() {
  signal_unless_reaped(SIGKILL);
}

// For a child already reaped, the signal is skipped and wait() returns the stored status at once.
void ChildProcess::kill_and_reap_if_running() {
  if (pid_ <= 0) return;
  signal_unless_reaped(SIGKILL);
  wait();
}

Result<ChildProcess::Output> ChildProcess::read_all_and_wait(
    std::optional<std::chrono::milliseconds> limit) {
  return read_all_and_wait(limit, nullptr);
}

Result<ChildProcess::Output> ChildProcess::read_all_and_wait(
    std::optional<std::chrono::milliseconds> limit, Output* partial) {
  Output output;
  close_stdin();  // a child reading its input to the end would otherwise never finish
  std::optional<SteadyClock::time_point> deadline;
  // One fixed point in time, so repeated polls share a single budget and do not each get the full
  // limit.
  if (limit) deadline = SteadyClock::now() + *limit;

  auto give_up = [&](Error error) -> Result<Output> {
    // Killing comes first, or wait() could block on a child that keeps running. The status is
    // stored before output is moved into *partial.
    kill();
    output.status = wait();
    close_fds();
    if (partial != nullptr) *partial = std::move(output);
    return std::unexpected(std::move(error));
  };
  auto timed_out = [&] {
    return Error{std::string(kDomain), kTimedOut,
                 fmt::format("{} did not finish within {} ms and was stopped", program_,
                             limit ? limit->count() : 0)};
  };

  std::vector<char> chunk(kReadChunk);
  // Both streams are watched together: reading one to its end first could hang, with the child
  // blocked on the other full pipe. With neither piped, the loop is skipped.
  while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    // Rebuilt each round without the closed streams; index i means the same stream in all three
    // arrays, so count goes up only after the third is filled.
    std::array<pollfd, 2> polled{};
    std::array<int*, 2> fds{};
    std::array<std::string*, 2> sinks{};
    nfds_t count = 0;
    if (stdout_fd_ >= 0) {
      polled[count] = pollfd{stdout_fd_, POLLIN, 0};
      fds[count] = &stdout_fd_;
      sinks[count++] = &output.out;
    }
    if (stderr_fd_ >= 0) {
      polled[count] = pollfd{stderr_fd_, POLLIN, 0};
      fds[count] = &stderr_fd_;
      sinks[count++] = &output.err;
    }
    int timeout = -1;
    if (deadline) {
      timeout = remaining_ms(*deadline);
      if (timeout == 0) return give_up(timed_out());
    }
    const int ready = ::poll(polled.data(), count, timeout);
    if (ready < 0) {
      // The next round works out the remaining time afresh, so interruptions do not extend the
      // limit.
      if (errno == EINTR) continue;
      return give_up(os_error("poll output of", program_, errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      // After a poll time-out no entry has events, and the deadline test at the top of the loop
      // then ends the run.
      if (polled[i].revents == 0) continue;
      if ((polled[i].revents & POLLNVAL) != 0) {
        return give_up(os_error("read output of", program_, EBADF));
      }
      // Also reached on a hang-up alone: read() first returns what is left in the pipe, then 0.
      const ssize_t n = ::read(*fds[i], chunk.data(), chunk.size());
      if (n > 0) {
        sinks[i]->append(chunk.data(), static_cast<size_t>(n));
      } else if (n == 0) {
        // Sets the member itself to -1 through the pointer, which is what ends the outer loop.
        close_fd(*fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        return give_up(os_error("read output of", program_, errno));
      }
    }
  }

  if (!deadline) {
    output.status = wait();
    return output;
  }
  // Output is closed but the child may still be running: wait for it up to the deadline.
  if (auto status = try_wait()) {
    output.status = *status;
    return output;
  }
  // The descriptor becomes readable when the child ends. The pid is not yet reaped, so it cannot
  // name another process.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd exit_poll{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&exit_poll, 1, remaining_ms(*deadline));
    } while (ready < 0 && errno == EINTR && remaining_ms(*deadline) > 0);
    ::close(pidfd);
  }
  // Collects the status after the pidfd wait, or does all the waiting in short steps when there
  // was no pidfd.
  for (;;) {
    if (auto status = try_wait()) {
      output.status = *status;
      return output;
    }
    // Tested after try_wait(), so a child found ended right at the deadline still counts as
    // finished.
    if (remaining_ms(*deadline) == 0) return give_up(timed_out());
    // With 2 ms left it sleeps 2 ms, not the full 5, and so does not overrun the deadline by a
    // step.
    std::this_thread::sleep_for(
        std::min<SteadyClock::duration>(kExitPollStep, *deadline - SteadyClock::now()));
  }
}

Result<ChildProcess::Output> run_process(const SpawnOptions& options,
                                         std::optional<std::chrono::milliseconds> limit) {
  return run_process(options, limit, nullptr);
}

Result<ChildProcess::Output> run_process(const SpawnOptions& options,
                                         std::optional<std::chrono::milliseconds> limit,
                                         ChildProcess::Output* partial) {
  // The caller's stdout and stderr pipe flags are replaced, since the output is the result. A
  // requested stdin pipe stays but is closed before reading starts, so the child sees empty input.
  SpawnOptions piped = options;
  piped.pipe_stdout = true;
  piped.pipe_stderr = !options.merge_stderr_into_stdout;
  auto child = ChildProcess::spawn(piped);
  if (!child) return std::unexpected(child.error());
  return child->read_all_and_wait(limit, partial);
}

}  // namespace base
