/*
 * Decides which kernels can be called by name, either all of the built-in ones or the subset named
 * in a list file. Loading checks the header and then each name against the built-in table, so a
 * bad line rejects the whole file. A pipeline is then made by turning a listed name into its
 * KernelId.
 */
#include "platform/compute/kernel_library.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "platform/compute/compute_error.h"

namespace platform::compute {
namespace {

base::Result<std::string> read_small_file(const std::string& path) {
  return base::read_file(path, kKernelListMaxBytes);
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

KernelLibrary::KernelLibrary(std::vector<std::string> names, std::string origin)
    : names_(std::move(names)), origin_(std::move(origin)) {}

std::shared_ptr<const KernelLibrary> KernelLibrary::builtin() {
  static const std::shared_ptr<const KernelLibrary> library = [] {
    std::vector<std::string> names(kKernelNames.begin(), kKernelNames.end());
    return std::make_shared<const KernelLibrary>(std::move(names), "built-in");
  }();
  return library;
}

// Writes the header exactly as load_file() compares it, so the two must change together.
std::string KernelLibrary::builtin_list_text() {
  std::string text =
      std::string(kKernelListMagic) + " " + std::to_string(kKernelListFormatVersion) + "\n";
  for (std::string_view name : kKernelNames) {
    text += name;
    text += "\n";
  }
  return text;
}

base::Result<std::shared_ptr<const KernelLibrary>> KernelLibrary::load_file(
    const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> names;
  bool header_seen = false;
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    // The last line may lack its newline; pos then moves past the end and the loop stops.
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The header is checked before comments and empty lines are skipped, so neither may come ahead
    // of it.
    if (!header_seen) {
      std::string expected =
          std::string(kKernelListMagic) + " " + std::to_string(kKernelListFormatVersion);
      if (line != expected) {
        return std::unexpected(compute_error(
            ComputeError::kLibraryFormat,
            "커널 목록 형식 오류: " + path + ": 첫 줄이 \"" + expected + "\"이 아님"));
      }
      header_seen = true;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    // Checked before the lookup so that a malformed line such as "a b" reports its line number,
    // while a well-formed unknown name reports a missing kernel.
    if (!std::all_of(line.begin(), line.end(), is_name_character)) {
      return std::unexpected(compute_error(
          ComputeError::kLibraryFormat,
          "커널 목록 형식 오류: " + path + ": " + std::to_string(line_number) + "번째 줄"));
    }
    if (!find_kernel(line)) return std::unexpected(missing_kernel_error(line));
    // Repeated names are kept once, in order of first appearance.
    if (std::find(names.begin(), names.end(), line) == names.end()) names.push_back(line);
  }
  // Reached only by a file of zero bytes, since any first line either matches or returns above. A
  // file with just the header loads as a library without kernels.
  if (!header_seen) {
    return std::unexpected(
        compute_error(ComputeError::kLibraryFormat, "커널 목록 형식 오류: " + path + ": 빈 파일"));
  }
  return std::make_shared<const KernelLibrary>(std::move(names), path);
}

bool KernelLibrary::has_kernel(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

base::Result<Pipeline> KernelLibrary::make_pipeline(std::string_view name) const {
  auto id = find_kernel(name);
  // Both checks are needed: a built-in kernel may be left out of the list, and the public
  // constructor accepts names that have no KernelId.
  if (!id || !has_kernel(name)) return std::unexpected(missing_kernel_error(name));
  return Pipeline(*id);
}

std::optional<KernelId> find_kernel(std::string_view name) {
  for (size_t i = 0; i < kKernelCount; ++i) {
    // The table position becomes the id, so kKernelNames must stay in KernelId order.
    if (kKernelNames[i] == name) return static_cast<KernelId>(i);
  }
  return std::nullopt;
}

}  // namespace platform::compute
