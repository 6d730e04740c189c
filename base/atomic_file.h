// Whole-file replacement that never leaves a half-written file: a temporary in the same folder,
// fsync, rename over the target, fsync of the folder; the temporary is removed on failure.
// An existing file keeps its mode (and owner, where allowed); a symlinked target is written
// through to the file it names, which is created when the link dangles. Something that is not
// a regular file (a folder, a device) is not replaced. Errors come from os_error.
// Thread-safe (no shared state); two writers of one path race, the last rename wins.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct AtomicWriteOptions {
  // Mode for a new file, applied as given (the umask does not narrow it); an existing file
  // keeps its own. 0600 for secrets and speech.
  mode_t new_file_mode = 0644;
};

Result<void> write_file_atomic(const std::string& path, std::string_view contents,
                               const AtomicWriteOptions& options = {});

// Reads a whole file. Errors from os_error (kNotFound when missing); a file longer than
// max_bytes is an error, not a truncated read.
Result<std::string> read_file(const std::string& path, size_t max_bytes = size_t{1} << 30);

// mkdir -p with the given mode (narrowed by the umask, as mkdir does) for folders it creates.
// Fails when something in the path is not a folder.
Result<void> make_dirs(const std::string& path, mode_t mode = 0755);

}  // namespace base
