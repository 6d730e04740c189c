// Whole-file replacement that never leaves a half-written file: a temporary in the same folder,
// fsync, rename over the target, fsync of the folder; the temporary is removed on failure.
// An existing file keeps its mode; a symlinked target is written through to the file it names.
// Thread-safe (no shared state); two writers of one path race, the last rename wins.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct AtomicWriteOptions {
  // Mode for a new file (an existing file keeps its own). 0600 for secrets and speech.
  mode_t new_file_mode = 0644;
};

Result<void> write_file_atomic(const std::string& path, std::string_view contents,
                               const AtomicWriteOptions& options = {});

// Reads a whole file. Errors from os_error (kNotFound when missing). max_bytes bounds it.
Result<std::string> read_file(const std::string& path, size_t max_bytes = size_t{1} << 30);

// mkdir -p with the given mode for folders it creates.
Result<void> make_dirs(const std::string& path, mode_t mode = 0755);

}  // namespace base
