// The backend's diagnostic lines. Everything that is not an event line goes here.
// Thread-safe: each line is one write to standard error, so lines never interleave.
#pragma once

#include <string_view>

namespace viza {

// Writes "[voice_engine] ", the message and "\n" to standard error in one write.
// Invalid UTF-8 in the message is replaced. Never fails towards the caller.
void backendLog(std::string_view message);

}  // namespace viza
