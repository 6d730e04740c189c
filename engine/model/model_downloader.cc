/*
 * Fetches a model folder from a configured server in such a way that a failed run can be repeated
 * without losing finished files. downloadModel collects the settings, and downloadModelFolder
 * takes the folder's lock, reads the manifest and passes its entries one by one to fetchEntry. A
 * fetched file is written under a partial name, checked against the manifest and only then renamed
 * to its final name. The completion marker must stay the last write, since it vouches for
 * everything before it.
 */
#include "engine/model/model_downloader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "engine/model/download_manifest.h"
#include "engine/model/download_progress.h"
#include "engine/model/download_segments.h"
#include "engine/model/page_aligned_safetensors.h"
#include "engine/model/registry_errors.h"
#include "platform/net/http_client.h"
#include "platform/net/sha256.h"
#include "platform/net/url_policy.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogPrefix = "[voice_engine] ";
// The partial file sits beside its destination, which keeps the rename within one folder.
constexpr std::string_view kPartialSuffix = ".part";
constexpr int64_t kManifestMaxBytes = int64_t{16} << 20;
// A small file whose size the manifest does not give may be at most this long.
constexpr int64_t kUnsizedFileMaxBytes = kLargeFileBytes - 1;
// A request may take this long in all; the idle time-out ends a stalled one much earlier.
constexpr std::chrono::hours kRequestTotalLimit{1};

// An exclusive lock on <folder>/.quenda-download.lock for the life of the object; released by
// closing, also when the process dies.
class FolderLock {
 public:
  // Never waits: a lock held elsewhere gives kFolderBusy at once. flock belongs to the open file
  // description, so a second acquire in the same process conflicts too.
  static base::Result<FolderLock> acquire(const std::string& folder, std::string_view name) {
    const std::string path = (fs::path(folder) / kDownloadLockName).string();
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(base::os_error("open", path, errno));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // A signal may interrupt the call without deciding anything, so it is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int saved = errno;
      ::close(fd);
      if (saved == EWOULDBLOCK) {
        return std::unexpected(registryError(RegistryError::kFolderBusy, name));
      }
      return std::unexpected(base::os_error("flock", path, saved));
    }
    return FolderLock(fd);
  }
  // The source is left with -1, so the descriptor is closed once, by the final owner.
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  // The lock file itself stays on disk. Deleting it could let two runs lock different files under
  // the same path.
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

net::HttpTimeouts timeoutsOf(std::chrono::milliseconds idle) {
  return net::HttpTimeouts{idle, idle, kRequestTotalLimit};
}

// Gives nothing for a missing path, a folder or a failed query, so callers treat all of these as
// "not there".
std::optional<int64_t> sizeOnDisk(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const uintmax_t bytes = fs::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

// A file already in place counts when its size matches, and its digest when one is given.
bool isAlreadyPresent(const fs::path& destination, const ManifestEntry& entry) {
  // An entry of size 0 or less never counts as present and is fetched on each run. A missing file
  // yields an empty optional, which differs from any size.
  if (entry.size <= 0 || sizeOnDisk(destination) != entry.size) return false;
  if (!entry.sha256) return true;
  // A digest that cannot be computed counts as a mismatch, so the file is fetched again.
  base::Result<std::string> digest = net::sha256HexOfFile(destination.string());
  return digest && *digest == *entry.sha256;
}

// Flushes the folder's own entries, because syncing a file does not guarantee that its new name
// survives a power loss.
base::Result<void> syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::os_error("open", folder.string(), errno));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(base::os_error("fsync", folder.string(), saved));
  return base::ok();
}

// rename replaces an existing destination in one step, so a reader finds either the old file or
// the new one, never a half-written one.
base::Result<void> moveIntoPlace(const fs::path& partial, const fs::path& destination) {
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    return std::unexpected(base::os_error("rename", partial.string(), errno));
  }
  return syncFolder(destination.parent_path());
}

// Returns the answer whatever its status; the caller must check for 200 before parsing the body.
base::Result<net::HttpResponse> fetchManifest(net::HttpClient& client, const std::string& url,
                                              const DownloadSettings& settings) {
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", kManifestUserAgent}};
  request.timeouts = timeoutsOf(settings.manifestTimeout);
  request.maxBodyBytes = kManifestMaxBytes;
  return client.get(request);
}

// Holds the whole body in memory and checks its status, size and digest before writing, so a
// rejected body never reaches the disk.
base::Result<void> fetchSmallFile(net::HttpClient& client, const ManifestEntry& entry,
                                  const std::string& url, const fs::path& partial,
                                  const DownloadSettings& settings, DownloadProgress& progress) {
  net::HttpRequest request;
  request.url = url;
  request.timeouts = timeoutsOf(settings.fileTimeout);
  // One byte more than the manifest's size, so that a longer body is seen as such.
  request.maxBodyBytes =
      entry.hasSize ? std::max<int64_t>(entry.size, 0) + 1 : kUnsizedFileMaxBytes;
  base::Result<net::HttpResponse> answer = client.get(request);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(httpStatusError(answer->status));
  const std::string& body = answer->body;
  // An empty body is accepted only if the manifest explicitly gives size 0; without a size it is
  // an error.
  const bool emptyIsRight = entry.hasSize && entry.size == 0;
  if (body.empty() && !emptyIsRight) {
    return std::unexpected(registryError(RegistryError::kEmptyFile, entry.name));
  }
  if (entry.hasSize && static_cast<int64_t>(body.size()) != entry.size) {
    return std::unexpected(registryError(RegistryError::kSizeMismatch, entry.name));
  }
  if (entry.sha256 && net::sha256Hex(body) != *entry.sha256) {
    return std::unexpected(registryError(RegistryError::kChecksum, entry.name));
  }
  if (base::Result<void> written = base::write_file_atomic(partial.string(), body); !written) {
    return written;
  }
  // Counted after the write, so a failed file adds nothing to the progress.
  progress.add(static_cast<int64_t>(body.size()));
  return base::ok();
}

// Skips a file that already matches, otherwise fetches it by the route its size calls for and
// moves it into place. A failure returns before the rename, leaving the destination as it was.
base::Result<void> fetchEntry(net::HttpClient& client, const ManifestEntry& entry,
                              const fs::path& folder, const std::string& folderName,
                              const DownloadSettings& settings, DownloadProgress& progress) {
  const fs::path destination = folder / entry.name;
  // The parent is created per entry, since an entry's name may contain subfolders.
  if (base::Result<void> made = base::make_dirs(destination.parent_path().string()); !made) {
    return made;
  }
  if (isAlreadyPresent(destination, entry)) {
    // Bytes already on disk count as well, so that a resumed download can still reach the
    // manifest's total.
    progress.addAndReport(entry.size);
    return base::ok();
  }
  const std::string url = fileUrl(settings.baseUrl, folderName, entry.name);
  const fs::path partial = destination.string() + std::string(kPartialSuffix);
  // A file of exactly kLargeFileBytes already takes the segmented route.
  if (entry.size < kLargeFileBytes) {
    if (auto fetched = fetchSmallFile(client, entry, url, partial, settings, progress); !fetched) {
      return fetched;
    }
  } else {
    LargeFile file{entry.name, url, partial.string(), entry.size, timeoutsOf(settings.fileTimeout)};
    if (base::Result<void> fetched = fetchLargeFile(file, progress); !fetched) return fetched;
    // The segments went straight to the partial file, so the digest is taken by reading it back,
    // before the rename.
    if (entry.sha256) {
      base::Result<std::string> digest = net::sha256HexOfFile(partial.string());
      if (!digest) return std::unexpected(digest.error());
      if (*digest != *entry.sha256) {
        return std::unexpected(registryError(RegistryError::kChecksum, entry.name));
      }
    }
  }
  return moveIntoPlace(partial, destination);
}

}  // namespace

DownloadSettings downloadSettingsFromEnvironment() {
  DownloadSettings settings;
  settings.modelsDir = ModelRegistry::quendaModelsDir();
  // When the variable is unset, baseUrl stays empty, which downloadModelFolder reports as
  // kNoServer if it needs the server.
  if (const char* base = std::getenv(ModelRegistry::kModelBaseUrlVariable); base != nullptr) {
    settings.baseUrl = base;
    while (!settings.baseUrl.empty() && settings.baseUrl.back() == '/') settings.baseUrl.pop_back();
  }
  return settings;
}

base::Result<std::string> downloadModelFolder(std::string_view mid,
                                              const ModelRegistry::EventSink& emit,
                                              const DownloadSettings& settings) {
  const std::optional<std::string> folderName = ModelRegistry::folderName(mid);
  if (!folderName) return std::unexpected(registryError(RegistryError::kUnknownModel, mid));
  const fs::path folder = fs::path(settings.modelsDir) / *folderName;
  // Tested before the server settings, so a complete folder can be used with no server configured.
  if (ModelRegistry::modelIsComplete(folder.string())) return folder.string();

  if (settings.baseUrl.empty()) return std::unexpected(registryError(RegistryError::kNoServer));
  const std::string manifestUrl = fileUrl(settings.baseUrl, *folderName, "manifest.json");
  // A "?" or "#" in the base would make the appended folder and file names part of a query or
  // fragment instead of the path.
  if (settings.baseUrl.find_first_of("?#") != std::string::npos ||
      !net::isPermittedUrl(manifestUrl)) {
    return std::unexpected(registryError(RegistryError::kBadServer, settings.baseUrl));
  }

  // The folder has to exist before locking, because the lock file lives inside it.
  if (base::Result<void> made = base::make_dirs(folder.string()); !made) {
    return std::unexpected(made.error());
  }
  // Held by this local until the function returns, so it covers the fetches, the alignment and the
  // marker.
  base::Result<FolderLock> lock = FolderLock::acquire(folder.string(), *folderName);
  if (!lock) return std::unexpected(lock.error());
  // Another run may have finished it while this one waited to start.
  if (ModelRegistry::modelIsComplete(folder.string())) return folder.string();

  net::HttpClient client;
  base::Result<net::HttpResponse> answer = fetchManifest(client, manifestUrl, settings);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(httpStatusError(answer->status));
  base::Result<DownloadManifest> manifest = parseDownloadManifest(answer->body);
  if (!manifest) return std::unexpected(manifest.error());

  DownloadProgress progress(manifest->totalBytes, *settings.clock, emit);
  // The first failure ends the run. Files already moved into place remain, and the next run keeps
  // those that isAlreadyPresent accepts.
  for (const ManifestEntry& entry : fetchOrder(manifest->files)) {
    base::Result<void> fetched = fetchEntry(client, entry, folder, *folderName, settings, progress);
    if (!fetched) return std::unexpected(fetched.error());
  }
  // Adds no bytes but reports once more, as small files are counted through add() alone.
  progress.addAndReport(0);

  const fs::path weights = folder / ModelRegistry::kWeightsFileName;
  // Failed alignment is logged and does not fail the download; loadModelFolder runs the same
  // preparation again before mapping. It comes before the marker, so a marked folder has already
  // had its attempt.
  if (std::error_code ignored; fs::exists(weights, ignored)) {
    if (auto aligned = preparePageAlignedSafetensors(weights.string()); !aligned) {
      base::log_line(kLogPrefix, "weights left unaligned: " + aligned.error().describe());
    }
  }
  const fs::path marker = folder / ModelRegistry::completeMarker;
  if (base::Result<void> written = base::write_file_atomic(marker.string(), *folderName);
      !written) {
    return std::unexpected(written.error());
  }
  return folder.string();
}

}  // namespace engine

namespace engine::ModelRegistry {

// Reads the environment on each call, so a changed server address applies to the next download.
base::Result<std::string> downloadModel(std::string_view mid, const EventSink& emit) {
  return downloadModelFolder(mid, emit, downloadSettingsFromEnvironment());
}

}  // namespace engine::ModelRegistry
