// The capture mode: follows the wanted inputs and writes their mix as raw 32-bit float
// little-endian mono 16 kHz samples to a descriptor, paced by a clock, silence included.
// Thread rule: runCapture blocks its caller until the stop flag is set, the output closes or
// the sound server goes away.
#pragma once

#include <atomic>

#include "base/clock.h"
#include "base/error.h"
#include "tools/loopback_capture/capture_follower.h"

namespace loopback {

inline constexpr auto kOutputTick = std::chrono::milliseconds(20);

// Success when stopped or when the reader closed the output; an error (one line) when the server
// cannot be reached or goes away, or writing fails otherwise.
base::Result<void> runCapture(const CaptureTargets& targets, int outFd, base::Clock& clock,
                              const std::atomic<bool>& stop);

// Writes all bytes; false when the reader has gone (EPIPE) — `error` is set for other failures.
bool writeAll(int fd, const char* data, size_t size, int* error);

}  // namespace loopback
