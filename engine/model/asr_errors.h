// The load errors of the speech engine: domain "QwenOnDeviceASR", a code and the text the
// user is shown. Thread-safe: pure functions.
#pragma once

#include <string_view>

#include "base/error.h"

namespace engine {

inline constexpr std::string_view kAsrErrorDomain = "QwenOnDeviceASR";

enum class AsrError : int {
  kNoGpu = -1,             // no device or no command queue
  kNoKernelLibrary = -2,   // no library file given and no default library
  kMissingKernel = -3,     // detail: the kernel name
  kWeightsOpen = -4,       // the weight file cannot be opened for reading
  kPageAlignment = -5,     // detail: the data length in decimal
  kMmapFailed = -6,        //
  kBufferWrapFailed = -7,  // the buffer over the mapping could not be made
  kBufferAlloc = -8,       // detail: the buffer's name; a work buffer could not be made
  kWeightsAccess = -10,    // the weight file cannot be opened (or rewritten) read-write
  kCorruptWeights = -11,   // too short, truncated, or a header or offset that does not fit
  kHeaderNotObject = -12,  // the header is JSON but not an object
  kBadNpy = -13,           // detail: file name and reason; not a little-endian int32 array
  kMissingTensor = -14,    // detail: the tensor name
  kBadModelFolder = -15,   // detail: what does not fit (ids out of range, table sizes)
};

// The error value for `code`; `detail` is appended to the texts that carry one
// (kernel name, data length, buffer, file or tensor name) and ignored by the others.
base::Error asrError(AsrError code, std::string_view detail = {});

}  // namespace engine
