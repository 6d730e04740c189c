// Lag search of the echo suppression, exposed for its tests.
// Thread-safe: pure function.
#pragma once

#include <cstdint>
#include <span>

namespace AudioDSP::detail {

// Offset k into `history` whose stretch of mic.size() samples best matches the microphone block
// (largest |dot product|): every 16th offset over the last 200 ms, then every offset within 16 of
// the coarse best; an offset must score strictly higher to replace an earlier one.
// Requires mic.size() <= history.size().
int64_t findEchoLag(std::span<const float> mic, std::span<const float> history);

}  // namespace AudioDSP::detail
