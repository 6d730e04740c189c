// Error values shared by every library. Exceptions never cross a library boundary:
// a fallible function returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

struct Error {
  std::string domain;   // the failing component, e.g. "ModelRegistry"
  int code = 0;         // small negative for our own failures, HTTP status for HTTP ones
  std::string message;  // what the user is shown

  std::string describe() const;  // "domain (code): message"
};

template <typename T>
using Result = std::expected<T, Error>;

// Result<void> success value.
inline Result<void> ok() {
  return {};
}

inline std::unexpected<Error> fail(std::string domain, int code, std::string message) {
  return std::unexpected(Error{std::move(domain), code, std::move(message)});
}

}  // namespace base
