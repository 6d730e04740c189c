/*
 * Packs a code and message into a base::Error under the shared domain, copying the text so the
 * result does not depend on the caller's views.
 */
#include "platform/compute/compute_error.h"

#include <string>

namespace platform::compute {

base::Error compute_error(ComputeError code, std::string_view message) {
  return base::Error{std::string(kErrorDomain), static_cast<int>(code), std::string(message)};
}

base::Error missing_kernel_error(std::string_view name) {
  std::string message(kMissingKernelPrefix);
  message += name;
  return compute_error(ComputeError::kMissingKernel, message);
}

}  // namespace platform::compute
