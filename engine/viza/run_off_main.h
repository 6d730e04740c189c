// Runs a mode's whole job on the backend's serial worker thread while the calling (main)
// thread only waits for its status.
// Thread-safe: each call starts its own worker; the process has one caller, the entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace viza {

// The worker's label. Linux keeps at most 15 bytes of a thread name, so the thread itself
// carries the label's distinctive tail.
inline constexpr std::string_view kBackendWorkerLabel = "com.zelo.viza.backend.worker";
inline constexpr std::string_view kBackendWorkerThreadName = "backend.worker";

// Runs `job` once on a new thread named after the worker label, blocks until it returns and
// hands back its status; the caller then exits with it. An exception escaping the job is
// logged and gives status 1.
int32_t runOffMain(std::function<int32_t()> job);

// Names the calling thread; a name past the kernel's 15 bytes is cut to its first 15.
// A failure is ignored.
void nameCurrentThread(std::string_view name);

}  // namespace viza
