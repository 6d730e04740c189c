// Values that live for one run() of the live session and die with it.
// Thread rule: the worker thread only (the channels' captures guard themselves).
#pragma once

#include <memory>
#include <vector>

#include "engine/viza/audio_channels.h"
#include "engine/viza/echo_gate.h"
#include "engine/viza/viza_streaming_session.h"

namespace viza {

struct VizaStreamingSession::RunState {
  explicit RunState(std::shared_ptr<AudioChannels> audio) : channels(std::move(audio)) {}
  std::shared_ptr<AudioChannels> channels;
  double lastSystemRestartAt = 0;  // seconds on the session clock
  double lastTelemetryAt = 0;
  EchoGateState echo;
  std::vector<float> continuityPending;  // phone samples short of a whole block
};

}  // namespace viza
