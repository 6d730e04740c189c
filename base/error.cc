/*
 * Turns an error into one line, domain and code first.
 */
#include "base/error.h"

#include <fmt/format.h>

namespace base {

std::string Error::describe() const {
  return fmt::format("{} ({}): {}", domain, code, message);
}

}  // namespace base
