/*
 * Selects media files by extension and turns a list of paths into the files to process. The
 * extension test works on the name alone; collect_media_files adds the checks on disk and looks
 * one level into folders. Repeated paths are not merged, so a file given both directly and through
 * its folder appears twice.
 */
#include "app/core/media_files.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/unicode.h"

namespace studio {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 22> kMediaExtensions = {
    "ts",  "mp4", "mov", "mkv", "m4v", "avi", "mp3",  "wav",  "m4a",  "aac",  "ogg",
    "caf", "wma", "mpg", "mts", "3gp", "aif", "webm", "flac", "opus", "mpeg", "aiff",
};

bool is_file(const fs::path& path) {
  std::error_code ec;
  // The error_code form reports a failed lookup as false instead of throwing.
  return fs::is_regular_file(path, ec);
}

bool is_supported_file(const fs::path& path) {
  // The name is tested first, so other files cost no file status lookup.
  return is_supported_media_file(path) && is_file(path);
}

// A folder's direct entries that are supported files; an entry or a folder that cannot be read
// is passed over.
std::vector<fs::path> media_files_in_folder(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return files;
  for (const fs::directory_entry& entry : entries) {
    if (is_supported_file(entry.path())) files.push_back(entry.path());
  }
  // Directory iteration has no fixed order. The comparison is by bytes, so "a10.mp4" comes before
  // "a2.mp4".
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return files;
}

}  // namespace

bool is_supported_media_file(const fs::path& path) {
  const std::string dotted = path.extension().native();
  // "clip" gives an empty extension and "clip." gives just the dot.
  if (dotted.size() < 2) return false;  // none, or a name ending in "."
  std::string extension = dotted.substr(1);
  if (!base::is_valid_utf8(extension)) return false;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), extension) !=
         kMediaExtensions.end();
}

std::vector<fs::path> collect_media_files(const std::vector<std::string>& paths) {
  std::vector<fs::path> files;
  for (const std::string& text : paths) {
    const fs::path path(text);
    std::error_code ec;
    // Tested before the extension, so a folder named "a.mp4" is still opened as a folder.
    if (fs::is_directory(path, ec)) {
      auto inside = media_files_in_folder(path);
      files.insert(files.end(), inside.begin(), inside.end());
    } else if (is_supported_file(path)) {
      files.push_back(path);
    }
  }
  return files;
}

}  // namespace studio
