/*
 * Replaces files in one step, reads them whole and creates folder paths. A write follows symlinks
 * to the real file, fills and syncs a temporary beside it, renames that over the target and then
 * syncs the folder. The order matters: the name refers to the old contents until the new ones are
 * complete. Failures travel as Result values, with errno used or saved before another call can
 * change it.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"

namespace base {
namespace {

// Same bound the kernel uses for nested links.
constexpr int kMaxSymlinkHops = 40;
constexpr size_t kReadChunk = size_t{64} << 10;
// st_mode also carries the file type; this keeps the permission, set-id and sticky bits.
constexpr mode_t kPermissionBits = 07777;
// Leaves room for the dot and ".tmp-XXXXXX" within a 255-byte file name.
constexpr size_t kMaxTempStem = 200;

struct Target {
  std::string path;                     // the real file to replace (links followed)
  std::optional<struct stat> existing;  // its status, when it exists
};

// Gives "." for "a.txt", "/" for "/a" and "/x" for "/x/a".
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symlinks by hand so that a link whose target does not exist yet still names it.
Result<Target> resolve_target(const std::string& path) {
  std::string current = path;
  // A chain of 40 links still resolves, as the last pass looks at the file itself; a 41st link or
  // a loop ends in ELOOP.
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // Also reached when a parent folder is missing; creating the temporary then reports that.
      if (errno == ENOENT) return Target{current, std::nullopt};
      return std::unexpected(os_error("stat", current, errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISREG(st.st_mode)) {
        return fail("os", kOsFailure, fmt::format("write {}: not a regular file", current));
      }
      return Target{current, st};
    }
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(os_error("readlink", current, errno));
    // readlink cuts a long target short without an error, so a full buffer is taken as cut.
    if (static_cast<size_t>(n) >= buffer.size()) {
      return std::unexpected(os_error("readlink", current, ENAMETOOLONG));
    }
    std::string link(buffer.data(), static_cast<size_t>(n));
    if (link.empty()) return std::unexpected(os_error("readlink", current, ENOENT));
    // A relative target counts from the link's own folder: /x/a naming ../b becomes /x/../b.
    current = link.front() == '/' ? link : folder_of(current) + "/" + link;
  }
  return std::unexpected(os_error("open", path, ELOOP));
}

Result<void> write_all(int fd, std::string_view bytes, const std::string& path) {
  size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than asked, so each pass goes on from the count so far.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("write", path, errno));
    }
    written += static_cast<size_t>(n);
  }
  return ok();
}

Result<void> sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open", folder, errno));
  int rc = ::fsync(fd);
  // Saved because close may overwrite errno before it is tested below.
  const int saved = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (rc != 0 && saved != EINVAL) return std::unexpected(os_error("fsync", folder, saved));
  return ok();
}

// Writes and syncs the temporary; closes fd in every case.
Result<void> fill_temporary(int fd, const std::string& temp, std::string_view contents, mode_t mode,
                            const std::optional<struct stat>& existing) {
  auto result = write_all(fd, contents, temp);
  // mkostemp creates the file with mode 0600, so only the owner can open it until this sets the
  // final mode. fchmod is not narrowed by the umask.
  if (result && ::fchmod(fd, mode) != 0) result = std::unexpected(os_error("chmod", temp, errno));
  if (result && existing) {
    // Keep the owner when allowed to (running as root for someone else's file).
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0 && errno != EPERM) {
      result = std::unexpected(os_error("chown", temp, errno));
    }
  }
  // Must come before the rename, or a crash could leave the target's name on contents that never
  // reached the disk.
  if (result && ::fsync(fd) != 0) result = std::unexpected(os_error("fsync", temp, errno));
  // close stands first in the test so that it also runs after an earlier failure, whose error is
  // then kept.
  if (::close(fd) != 0 && result) result = std::unexpected(os_error("close", temp, errno));
  return result;
}

}  // namespace

Result<void> write_file_atomic(const std::string& path, std::string_view contents,
                               const AtomicWriteOptions& options) {
  if (path.empty()) return std::unexpected(os_error("write", path, ENOENT));
  auto target = resolve_target(path);
  if (!target) return std::unexpected(target.error());

  const std::string folder = folder_of(target->path);
  // The name is shortened so that the temporary's stays within the file system's limit.
  const std::string temp_stem = name_of(target->path).substr(0, kMaxTempStem);
  // In the target's folder because rename cannot cross file systems. The longest name is 1 + 200 +
  // 11 = 212 bytes.
  std::string temp = folder + "/." + temp_stem + ".tmp-XXXXXX";
  // mkostemp writes the chosen name over the X's in temp, so the later calls use the real name.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("create temporary in", folder, errno));

  const mode_t mode = target->existing ? (target->existing->st_mode & kPermissionBits)
                                       : (options.new_file_mode & kPermissionBits);
  auto result = fill_temporary(fd, temp, contents, mode, target->existing);
  if (result && ::rename(temp.c_str(), target->path.c_str()) != 0) {
    result = std::unexpected(os_error("rename", target->path, errno));
  }
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }
  // An error from here comes after the rename, so the new contents already stand under the name.
  return sync_folder(folder);
}

Result<std::string> read_file(const std::string& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(os_error("stat", path, saved));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error("read", path, EISDIR));
  }
  std::string contents;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint, as the file may change while it is read; the loop goes by what read
    // returns.
    contents.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes) + 1);
  }
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return std::unexpected(os_error("read", path, saved));
    }
    if (n == 0) break;
    // Tested before appending: with a limit of 10, 10 bytes pass and 11 fail.
    if (contents.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return fail("os", kOsFailure,
                  fmt::format("read {}: larger than the limit of {} bytes", path, max_bytes));
    }
    contents.append(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}

Result<void> make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return std::unexpected(os_error("mkdir", path, ENOENT));
  size_t end = 0;
  while (end != std::string::npos) {
    // "/a//b" gives the prefixes "/a", "/a/" (skipped) and "/a//b". The search starts past the
    // first character, so a leading slash never yields an empty prefix.
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;  // leading or doubled slash
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int saved = errno;
    struct stat st {};
    if (saved == EEXIST || saved == EACCES || saved == EROFS) {
      // Already there (or not ours to create but present): fine if it is a folder.
      if (::stat(prefix.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return std::unexpected(os_error("mkdir", prefix, ENOTDIR));
      }
    }
    // A dangling link ends here too, with mkdir's own error, since stat finds nothing behind it.
    return std::unexpected(os_error("mkdir", prefix, saved));
  }
  return ok();
}

}  // namespace base
