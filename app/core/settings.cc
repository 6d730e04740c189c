/*
 * Stores settings as text lines in one file under HOME and keeps nothing in memory between calls.
 * Both reading and writing build the path from HOME and load the whole file again, so a change
 * made on disk is seen by the next call. A write is a read, a filter and a full replacement, which
 * is why two writers at once could lose a change.
 */
#include "app/core/settings.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/unicode.h"

namespace studio {
namespace {

constexpr std::string_view kAppFolder = "Library/Application Support/Quenda";
constexpr std::string_view kSettingsFile = "settings.txt";
// Far beyond any real settings file; a larger one is treated as unreadable.
constexpr size_t kMaxSettingsBytes = size_t{1} << 20;

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME would put the settings relative to the current folder.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

// Splits at "\n"; a final line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. Empty lines in the middle are
  // kept: "a=1", an empty line and "b=2" give three entries.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool starts_with_key(std::string_view line, std::string_view key) {
  // The size check comes first, so indexing at key.size() stays in range. The key "theme" matches
  // "theme=1" and "theme=" but not "theme_dark=1".
  return line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=';
}

bool holds_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> app_support_dir() {
  std::optional<std::string> home = home_dir();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / kAppFolder).string();
}

std::optional<std::string> settings_path() {
  std::optional<std::string> folder = app_support_dir();
  if (!folder) return std::nullopt;
  return (std::filesystem::path(*folder) / kSettingsFile).string();
}

std::optional<std::string> read_setting(std::string_view key) {
  std::optional<std::string> path = settings_path();
  if (!path) return std::nullopt;
  base::Result<std::string> contents = base::read_file(*path, kMaxSettingsBytes);
  if (!contents) return std::nullopt;
  for (std::string_view line : split_lines(*contents)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first "=" divides the line, so "a=b=c" reads as "b=c" for the key "a".
    if (starts_with_key(line, key)) return base::trim_white_space(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

void write_setting(std::string_view key, std::string_view value) {
  if (key.empty() || key.find('=') != std::string_view::npos || holds_line_break(key) ||
      holds_line_break(value)) {
    return;
  }
  std::optional<std::string> folder = app_support_dir();
  if (!folder) return;
  (void)base::make_dirs(*folder);
  const std::string path = (std::filesystem::path(*folder) / kSettingsFile).string();

  std::string existing;
  // A missing file is the one read failure that may go on: it counts as empty and the write
  // creates it.
  if (base::Result<std::string> contents = base::read_file(path, kMaxSettingsBytes)) {
    existing = std::move(*contents);
  } else if (contents.error().code != base::kNotFound) {
    return;
  }

  std::string rewritten;
  // The extra 2 is for the "=" and the closing line feed of the new line.
  rewritten.reserve(existing.size() + key.size() + value.size() + 2);
  for (std::string_view line : split_lines(existing)) {
    // Since every old line of the key goes, the appended one is what read_setting finds. Writing
    // a=3 over "a=1" and "b=2" leaves "b=2" followed by "a=3", so a changed key moves to the end.
    if (starts_with_key(line, key) || base::trim_white_space(line).empty()) continue;
    rewritten.append(line);
    rewritten.push_back('\n');
  }
  rewritten.append(key);
  rewritten.push_back('=');
  rewritten.append(value);
  rewritten.push_back('\n');
  (void)base::write_file_atomic(path, rewritten);
}

}  // namespace studio
