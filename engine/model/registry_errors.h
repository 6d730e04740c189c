// The errors of the model registry and downloader: domain "ModelRegistry", a code and the text
// the user is shown (it becomes the "msg" of an "error" event).
// Thread-safe: pure functions.
#pragma once

#include <string_view>

#include "base/error.h"

namespace engine {

inline constexpr std::string_view kRegistryErrorDomain = "ModelRegistry";

enum class RegistryError : int {
  kUnknownModel = -1,    // detail: the model id
  kBadManifest = -2,     // no body, not an object, no "files" array of objects, bad "sha256"
  kPartialFile = -3,     // detail: file name; the partial file cannot be made
  kEmptyFile = -4,       // detail: file name; a small file's answer has no body
  kEmptyRange = -5,      // detail: file name; a range answer has no body
  kShortRange = -6,      // detail: file name; a range answer shorter than it announced
  kSizeMismatch = -7,    // detail: file name; the bytes do not add up to the manifest's size
  kBadFileName = -8,     // detail: the name; absolute, "", "." or "..", backslash, NUL, ours
  kChecksum = -9,        // detail: file name; SHA-256 differs from the manifest
  kFolderBusy = -10,     // detail: folder name; another run downloads this folder
  kNoServer = -11,       // no content-delivery endpoint configured
  kBadServer = -12,      // detail: the configured value; not https (or http to loopback)
  kRangeNotWhole = -13,  // detail: file name; a 200 to a range request that is not the file
};

// The error value for `code`; `detail` is appended where the text carries one.
base::Error registryError(RegistryError code, std::string_view detail = {});

// "HTTP <status>" (manifest, small files) and "Range HTTP <status>", with the status as code.
base::Error httpStatusError(long status);
base::Error rangeStatusError(long status);

}  // namespace engine
