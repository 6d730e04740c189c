// Turns an errno value into our error, naming the operation and the path.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

inline constexpr int kNotFound = -2;   // ENOENT, told apart so callers can branch on it
inline constexpr int kOsFailure = -1;  // any other system error

// domain "os"; code kNotFound for ENOENT, else kOsFailure; message "<op> <path>: <strerror>".
Error os_error(std::string_view operation, std::string_view path, int errno_value);

}  // namespace base
