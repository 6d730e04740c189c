// Whether a model's folder is complete, read from what lies on disk. Any error while probing an
// entry (absence, permission) counts as absence; nothing here changes a file.
// Thread-safe: reads the file system and the environment only. Folder walks block for as long
// as they take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/account/model_table.h"
#include "app/core/account_state.h"

namespace studio::updates {

inline constexpr const char* kCompleteMarker = ".quenda-complete";
inline constexpr const char* kWeightsFile = "model.safetensors";
inline constexpr const char* kConfigFile = "config.json";
inline constexpr const char* kDevArtifactsVariable = "QUENDA_USE_DEV_ARTIFACTS";

// Sum of the lengths of the regular files below `folder`; symbolic links and other kinds count
// 0 and are not followed; what cannot be read counts 0.
uint64_t dir_size(const std::string& folder);

// True when some entry below `folder` (searched recursively, links not followed) has the
// extension "incomplete"; false for a missing or unreadable folder.
bool has_incomplete(const std::string& folder);

// The folder of the running executable, when it can be found.
std::optional<std::string> executable_folder();

// Installed or Missing: the marker; else weights and configuration with nothing unfinished
// below ".cache"; else, unless the bundle's edition is "public", the developer artifact roots
// (QUENDA_USE_DEV_ARTIFACTS set); else Missing with the folder's size.
ModelState scan_model(const ModelSpec& spec);
// The same, with the executable's folder given (none: not found).
ModelState scan_model(const ModelSpec& spec, const std::optional<std::string>& exe_folder);

// scan_model of every row, by key.
ModelStates scan_all_models();

}  // namespace studio::updates
