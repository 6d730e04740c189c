// The developer timing run (--benchmark) and the 16-bit against 8-bit key/value cache parity
// run (--test-kv8): load one model folder, decode one media file, write one line through
// backendLog. Runs on the calling thread; returns the process's exit status (0 on success, 1
// when the folder, the audio or the engine cannot be loaded).
#pragma once

#include <cstdint>

#include "engine/viza/command_line.h"

namespace viza {

inline constexpr int kBenchmarkMaxNewTokens = 192;
inline constexpr size_t kBenchmarkMaxSamples = 240000;  // 15 s at 16 kHz
inline constexpr float kBenchmarkUtteranceLevel = 0.05f;

int32_t runDeveloperBenchmark(const BenchmarkOptions& options, bool kvParity);

}  // namespace viza
