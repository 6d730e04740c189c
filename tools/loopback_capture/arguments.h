// The command line of loopback_capture. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace loopback {

enum class Mode { kCaptureAll, kCapturePids, kListApps };

struct Arguments {
  Mode mode = Mode::kCaptureAll;
  std::vector<int32_t> pids;  // kCapturePids only; positive, in the order given
};

// No arguments: all audio. "--pids" and one argument of decimal ids joined with "," (no
// spaces): those processes. "--list-apps": the application list. Anything else fails with a
// message naming the problem.
base::Result<Arguments> parseArguments(const std::vector<std::string>& args);

}  // namespace loopback
