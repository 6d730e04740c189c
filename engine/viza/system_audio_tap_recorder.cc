/*
 * Runs a capture tool as a child process and turns its byte stream into audio blocks on one reader
 * thread. That thread spawns the tool, stays in readLoop() until the output ends or a stop is
 * seen, then reaps the child and clears proc_. stop() reaches the reader in three ways: the
 * isStopped_ flag, a termination request to the child, and a byte in the wake pipe. The reader
 * holds lock_ only for short steps on shared state, never while it polls or reads.
 */
#include "engine/viza/system_audio_tap_recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/unicode.h"

namespace viza {
namespace {

constexpr const char* kLaunchFailed = "[시스템] 오디오 캡처 실행 실패: ";
constexpr const char* kChannelPrefix = "[시스템] ";
constexpr const char* kStreamEnded = "시스템 오디오 스트림 종료";
constexpr size_t kReadChunk = 4096;
constexpr auto kReapPoll = std::chrono::milliseconds(10);

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool isAbsolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

// poll() in slices so that a deadline kept on the injectable clock is honoured.
int pollFor(pollfd* fds, nfds_t count, base::Clock& clock, base::Clock::TimePoint deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
  // The cast truncates, so less than a whole millisecond counts as a timeout. A negative value
  // must not reach poll(), which would then wait without limit.
  if (left.count() <= 0) return 0;
  int r;
  do {
    r = ::poll(fds, count, static_cast<int>(left.count()));
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

SystemAudioTapRecorder::SearchFolders SystemAudioTapRecorder::processFolders() {
  SearchFolders folders;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute()) folders.executableDir = exe.parent_path().string();
  if (const char* home = std::getenv("HOME")) folders.homeDir = home;
  return folders;
}

std::optional<std::string> SystemAudioTapRecorder::findTapBinary() {
  return findTapBinary(processFolders());
}

std::optional<std::string> SystemAudioTapRecorder::findTapBinary(const SearchFolders& folders) {
  std::vector<std::string> candidates;
  if (isAbsolute(folders.executableDir)) {
    std::filesystem::path dir(folders.executableDir);
    candidates.push_back((dir / kToolName).string());
    // For a program in /opt/app/bin this is /opt/app/Resources/loopback_capture.
    candidates.push_back((dir.parent_path() / "Resources" / kToolName).string());
  }
  if (isAbsolute(folders.homeDir)) {
    candidates.push_back(
        (std::filesystem::path(folders.homeDir) / ".cache" / "quenda" / kToolName).string());
  }
  for (const std::string& path : candidates) {
    if (isExecutableFile(path)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> SystemAudioTapRecorder::tapArguments(
    const std::vector<int32_t>& targetPids) {
  if (targetPids.empty()) return {};
  std::string list;
  for (size_t i = 0; i < targetPids.size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string(targetPids[i]);
  }
  return {"--pids", list};
}

std::string SystemAudioTapRecorder::endMessage(const std::string& stderrText) {
  if (!base::is_valid_utf8(stderrText)) return std::string(kChannelPrefix) + kStreamEnded;
  return kChannelPrefix + base::trim_white_space(stderrText);
}

SystemAudioTapRecorder::SystemAudioTapRecorder(std::string tapBinaryPath,
                                               std::shared_ptr<AudioBlockQueue> outQueue,
                                               std::vector<int32_t> targetPids, base::Clock& clock)
    : tapBinaryPath_(std::move(tapBinaryPath)),
      outQueue_(std::move(outQueue)),
      targetPids_(std::move(targetPids)),
      clock_(clock) {
  int fds[2];
  // Both ends are non-blocking: the reader empties the pipe until a read fails, and stop() must
  // not hang on a full one. If this fails, both stay -1, which poll(), wake() and the destructor
  // skip.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

SystemAudioTapRecorder::~SystemAudioTapRecorder() {
  stop();
  // The join comes before the closes because the reader still polls wakeRead_ until it ends.
  if (reader_.joinable()) reader_.join();
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void SystemAudioTapRecorder::start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (started_) return;
  started_ = true;
  reader_ = std::thread([this] { readerMain(); });
}

void SystemAudioTapRecorder::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The flag is set before wake() writes. In the other order the reader could swallow the byte,
    // still find the flag false, and go back to an endless poll.
    isStopped_ = true;
    // Done under lock_, so the reader cannot reset proc_ in the middle of the call.
    if (proc_) proc_->terminate();
  }
  wake();
}

std::optional<pid_t> SystemAudioTapRecorder::childPid() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!proc_) return std::nullopt;
  return proc_->pid();
}

void SystemAudioTapRecorder::wake() {
  if (wakeWrite_ < 0) return;
  char byte = 1;
  // A full pipe already wakes the reader; the result does not matter.
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &byte, 1);
}

void SystemAudioTapRecorder::readerMain() {
  base::SpawnOptions options;
  options.argv.push_back(tapBinaryPath_);
  for (std::string& arg : tapArguments(targetPids_)) options.argv.push_back(std::move(arg));
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (isStopped_) {
      finished_ = true;
      return;
    }
  }
  auto spawned = base::ChildProcess::spawn(options);
  if (!spawned) {
    outQueue_->reportError(kLaunchFailed + spawned.error().message);
    finished_ = true;
    return;
  }
  base::ChildProcess* child = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only this thread fills or resets proc_, so the pointer taken here stays valid without the
    // lock until the reset below.
    proc_.emplace(std::move(*spawned));
    child = &*proc_;
    // A stop that came while the tool was being started: it must not keep running.
    if (isStopped_) child->terminate();
  }
  readLoop(*child);
  reap(*child);
  {
    std::lock_guard<std::mutex> guard(lock_);
    proc_.reset();
  }
  // Set last, so whoever sees finished() return true can rely on the child being reaped and proc_
  // being empty.
  finished_ = true;
}

void SystemAudioTapRecorder::readLoop(base::ChildProcess& child) {
  std::vector<char> block(kBlockBytes);
  size_t filled = 0;
  bool stderrOpen = child.stderr_fd() >= 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (isStopped_) return;
    }
    // poll() ignores a negative descriptor, which is how a closed standard error drops out of the
    // set.
    pollfd fds[3] = {{child.stdout_fd(), POLLIN, 0},
                     {wakeRead_, POLLIN, 0},
                     {stderrOpen ? child.stderr_fd() : -1, POLLIN, 0}};
    int r = ::poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      char sink[64];
      while (::read(wakeRead_, sink, sizeof sink) > 0) {
      }
      continue;  // the flag is checked at the top
    }
    if (stderrOpen && fds[2].revents != 0) {
      char chunk[kReadChunk];
      ssize_t n = ::read(child.stderr_fd(), chunk, sizeof chunk);
      if (n > 0) {
        appendStderr(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // At end of file the descriptor would stay ready, and every later poll() would return at
        // once and spin the loop.
        stderrOpen = false;
      }
    }
    if (fds[0].revents == 0) continue;
    // Asks only for what the block still lacks: with 12000 bytes held, at most 4000 more. A read
    // may end in the middle of a sample, so nothing is converted until all 16000 bytes are there.
    ssize_t n = ::read(child.stdout_fd(), block.data() + filled, kBlockBytes - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
    if (filled == kBlockBytes) {
      AudioBlock samples(kBlockSamples);
      std::memcpy(samples.data(), block.data(), kBlockBytes);  // little-endian host
      outQueue_->push(std::move(samples));
      filled = 0;
    }
  }
  // The output ended (or failed). Bytes of an incomplete block are dropped.
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A requested stop also ends the tool's output, and that must not be reported as an error.
    if (isStopped_) return;
  }
  if (stderrOpen) drainStderr(child.stderr_fd());
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Asked again because the drain can take up to the whole grace period, long enough for a stop
    // to arrive.
    if (isStopped_) return;
  }
  outQueue_->reportError(endMessage(stderrTail_));
}

void SystemAudioTapRecorder::drainStderr(int fd) {
  // One deadline covers all the reads, so text that trickles in does not restart the grace period.
  const auto deadline = clock_.now() + kStderrGrace;
  char chunk[kReadChunk];
  for (;;) {
    pollfd fds[1] = {{fd, POLLIN, 0}};
    int r = pollFor(fds, 1, clock_, deadline);
    if (r <= 0) return;  // a tool that keeps its error output open is not waited for
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    appendStderr(chunk, static_cast<size_t>(n));
  }
}

void SystemAudioTapRecorder::appendStderr(const char* data, size_t size) {
  stderrTail_.append(data, size);
  if (stderrTail_.size() <= kStderrTailBytes) return;
  // With 8200 bytes held, cut starts at 8. If bytes 8 and 9 are continuation bytes (10xxxxxx) it
  // moves to 10 and 8190 bytes remain. A split character would make the text invalid UTF-8, and
  // endMessage() would then replace all of it.
  size_t cut = stderrTail_.size() - kStderrTailBytes;
  // Never start the tail inside a UTF-8 sequence.
  while (cut < stderrTail_.size() &&
         (static_cast<unsigned char>(stderrTail_[cut]) & 0xC0) == 0x80) {
    ++cut;
  }
  stderrTail_.erase(0, cut);
}

void SystemAudioTapRecorder::reap(base::ChildProcess& child) {
  if (child.try_wait()) return;
  // The tool may have closed its output and still be running, so the end of the stream alone does
  // not prove that it exited.
  child.terminate();
  const auto deadline = clock_.now() + kTerminateGrace;
  while (clock_.now() < deadline) {
    if (child.try_wait()) return;
    clock_.sleep_for(kReapPoll);
  }
  child.kill();
  child.wait();
}

}  // namespace viza
