// The JSON list printed by --list-apps: one object per process playing sound, with "pid",
// "name" and "bundle_id". Thread-safe: pure function.
#pragma once

#include <string>
#include <vector>

#include "platform/audio/sink_inputs.h"

namespace loopback {

// Inputs without a process id and our own private replay are left out; a process with several
// inputs is listed once, at its first. "name" is the application name (else the binary);
// "bundle_id" the application id (else the binary).
std::string appListJson(const std::vector<platform::audio::SinkInputInfo>& inputs);

}  // namespace loopback
