// NumPy ".npy" token-id tables ("active_ids.npy", "embed_ids.npy"). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace engine {

// The file's values as flat signed 32-bit integers: everything from the data start to the end
// of the file, 4 bytes a value (a trailing part of fewer than 4 bytes is ignored). Format
// version 1 has a 16-bit header length at bytes 8-9, any other version a 32-bit one at 8-11.
// Fails: the file-read error (base::os_error) when the file cannot be read; kBadNpy when the
// magic is missing, the header runs past the end of the file, or the dtype is not
// little-endian int32 ('<i4'), since any other element type would be misread as ids.
base::Result<std::vector<int32_t>> loadNpyInt32(const std::string& path);

// The same over bytes already read; `name` appears in error texts.
base::Result<std::vector<int32_t>> parseNpyInt32(std::string_view bytes, std::string_view name);

}  // namespace engine
