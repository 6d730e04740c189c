/*
 * Splits fuzzer bytes into a backend path and an optional configuration text, then judges a
 * file-level merge against the text-level result the caller computed from the same input. Each
 * file check starts from an emptied folder inside the process's scratch folder, so nothing carries
 * over from an earlier input. Broken expectations go through FUZZ_CHECK, which aborts with the
 * described input.
 */
#include "tests/fuzz/agent_merge_checks.h"

#include <filesystem>
#include <system_error>

#include "base/unicode.h"
#include "tests/fuzz/fuzz_check.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kNoFileFlag = 0x80;
constexpr uint8_t kPathLengthMask = 0x3f;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The names in the folder, which must be `file_name` alone or nothing.
void check_folder_holds_only(const fs::path& folder, std::string_view file_name,
                             const std::string& detail) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    FUZZ_CHECK(entry.path().filename() == file_name,
               detail + "\nleft beside it: " + entry.path().string());
  }
  // A folder that cannot be opened yields no entries, so the loop alone would pass; the error code
  // catches that.
  FUZZ_CHECK(!ec, detail + "\n" + ec.message());
}

}  // namespace

std::string MergeInput::describe() const {
  return "path [" + backend_path + "] file " + (file_exists ? "[" + current_text + "]" : "absent");
}

MergeInput decode_merge_input(const uint8_t* data, size_t size) {
  MergeInput input;
  if (size == 0) return input;
  input.file_exists = (data[0] & kNoFileFlag) == 0;
  // Clamped to the bytes present: in a 4-byte input starting with 0x3f the path takes min(63, 3) =
  // 3 bytes and the text is empty.
  const size_t path_size = std::min<size_t>(data[0] & kPathLengthMask, size - 1);
  const std::string_view rest = as_text(data + 1, size - 1);
  input.backend_path = std::string(rest.substr(0, path_size));
  // With bit 7 set, bytes past the path are dropped.
  if (input.file_exists) input.current_text = std::string(rest.substr(path_size));
  return input;
}

void check_entry_command(std::string_view command, const MergeInput& input) {
  if (base::is_valid_utf8(input.backend_path)) {
    FUZZ_CHECK(command == input.backend_path, input.describe());
  } else {
    FUZZ_CHECK(base::is_valid_utf8(command), input.describe());
    FUZZ_CHECK(command.find(kReplacementCharacter) != std::string_view::npos, input.describe());
  }
}

void check_file_merge(const MergeInput& input, const base::Result<std::string>& merged_text,
                      FileMerge merge_file, std::string_view file_name) {
  const fs::path folder = fs::path(scratch_dir()) / "agent";
  const fs::path file = folder / file_name;
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  if (input.file_exists) write_file(file.string(), input.current_text);

  const base::Result<void> merged = merge_file(file.string(), input.backend_path);
  const std::string detail = input.describe();
  FUZZ_CHECK(merged.has_value() == merged_text.has_value(), detail);
  if (merged) {
    FUZZ_CHECK(read_file(file.string()) == *merged_text, detail);
  } else {
    FUZZ_CHECK(!merged.error().message.empty(), detail);
    // Existence is tested before content, since read_file would abort on a lost file without
    // describing the input.
    FUZZ_CHECK(fs::exists(file) == input.file_exists, detail);
    if (input.file_exists) FUZZ_CHECK(read_file(file.string()) == input.current_text, detail);
  }
  check_folder_holds_only(folder, file_name, detail);
}

}  // namespace fuzz
