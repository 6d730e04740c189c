/*
 * Formats one transcript line and appends it to a file that is opened and closed on each call, so
 * no descriptor is held between utterances.
 */
#include "engine/viza/transcript_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/os_error.h"

namespace viza {
namespace {

// Applies only when open() creates the file; an existing one keeps its mode.
constexpr mode_t kTranscriptFileMode = 0600;
constexpr mode_t kTranscriptFolderMode = 0700;

}  // namespace

std::string transcriptLine(std::chrono::system_clock::time_point when, std::string_view label,
                           std::string_view text) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("[{:02}:{:02}:{:02}] [{}] {}", local.tm_hour, local.tm_min, local.tm_sec,
                     label, text);
}

base::Result<void> appendTranscriptLine(const std::string& path, std::string_view line) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // The result is ignored because a folder that could not be made shows up as the error of the
  // open() below. A bare file name has no folder to make.
  if (!folder.empty()) (void)base::make_dirs(folder.string(), kTranscriptFolderMode);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kTranscriptFileMode);
  if (fd < 0) return std::unexpected(base::os_error("open", path, errno));
  // One write of the whole line: with O_APPEND the kernel places it at the end atomically.
  std::string bytes(line);
  bytes.push_back('\n');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t wrote = write(fd, rest.data(), rest.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      const int error = errno;
      close(fd);
      return std::unexpected(base::os_error("write", path, error));
    }
    // After a short write the loop goes on with the bytes that are left.
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
  if (close(fd) != 0) return std::unexpected(base::os_error("close", path, errno));
  return {};
}

}  // namespace viza
