// Input layout and file-level checks shared by the harnesses of the agents' configuration merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fuzz {

// Byte 0: bit 7 set means no file exists yet; bits 0-5 give the length of the backend path that
// follows. The rest is the configuration file's current text.
struct MergeInput {
  std::string backend_path;
  std::string current_text;
  bool file_exists = true;
  // Both parts, for failure reports.
  std::string describe() const;
};

MergeInput decode_merge_input(const uint8_t* data, size_t size);

// The entry's command as it must read back: the backend path itself when it is UTF-8, else
// some UTF-8 text holding U+FFFD. Aborts otherwise.
void check_entry_command(std::string_view command, const MergeInput& input);

// The file function on a file that holds the input (or none): it must agree with the text
// function's outcome, replace the file by exactly the merged text on success, leave it (or its
// absence) untouched on failure, and never leave another file beside it.
using FileMerge = base::Result<void> (*)(const std::string& file_path,
                                         std::string_view backend_path);
void check_file_merge(const MergeInput& input, const base::Result<std::string>& merged_text,
                      FileMerge merge_file, std::string_view file_name);

}  // namespace fuzz
