// The live transcript file: one line per finished utterance, "[HH:mm:ss] [label] text".
// Thread-safe: each append is one write to a descriptor opened for appending, so lines of
// several writers (threads or sessions) never overwrite one another.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace viza {

// "[" + the local time as HH:mm:ss + "] [" + label + "] " + text.
std::string transcriptLine(std::chrono::system_clock::time_point when, std::string_view label,
                           std::string_view text);

// Appends `line` and a line feed to the file at `path`, making its folders (owner-only) and the
// file (0600: it holds what was said) when missing. Fails with the system's error.
base::Result<void> appendTranscriptLine(const std::string& path, std::string_view line);

}  // namespace viza
