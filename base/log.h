// Diagnostic lines on standard error. Each line is written with one write(2) so lines from
// several threads never interleave. Thread-safe.
#pragma once

#include <string_view>

namespace base {

// Writes prefix, message and "\n" to descriptor 2 in one write (retrying short writes).
void log_line(std::string_view prefix, std::string_view message);

}  // namespace base
