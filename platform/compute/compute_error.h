// Error values of the compute layer. The missing-kernel error keeps the code and text that the
// engine reports for it, so a caller only swaps in its own domain.
#pragma once

#include <string_view>

#include "base/error.h"

namespace platform::compute {

inline constexpr std::string_view kErrorDomain = "compute";

enum class ComputeError : int {
  kMissingKernel = -3,        // "커널 누락: " + the kernel name
  kLibraryFormat = -20,       // the kernel list file is not in the expected format
  kOutOfMemory = -21,         // a buffer could not be allocated
  kUnalignedWrap = -22,       // memory to wrap does not start on or span whole pages
  kInvalidDispatch = -23,     // a dispatch's bindings or parameters do not fit its kernel
  kCommandBufferFailed = -24  // a command buffer stopped; names the first failing command
};

inline constexpr std::string_view kMissingKernelPrefix = "커널 누락: ";

base::Error compute_error(ComputeError code, std::string_view message);
// {kErrorDomain, -3, "커널 누락: " + name}.
base::Error missing_kernel_error(std::string_view name);

}  // namespace platform::compute
