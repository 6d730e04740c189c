// libcurl's process-wide set-up, done once before the first handle.
// Thread-safe.
#pragma once

namespace net {

// Initialises libcurl once per process (later calls return at once). True when it worked.
bool ensureCurlInitialised();

}  // namespace net
