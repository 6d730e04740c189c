/*
 * Builds an Error from a failed system operation, leaving out the path and the space before it
 * when the path is empty, as in "fork: <reason>".
 */
#include "base/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace base {

Error os_error(std::string_view operation, std::string_view path, int errno_value) {
  const int code = errno_value == ENOENT ? kNotFound : kOsFailure;
  std::string message = path.empty()
                            ? fmt::format("{}: {}", operation, std::strerror(errno_value))
                            : fmt::format("{} {}: {}", operation, path, std::strerror(errno_value));
  return Error{"os", code, std::move(message)};
}

}  // namespace base
