// Keeps the system audio's recent second and level, and gates the microphone while the
// computer is speaking: a microphone block that is mostly the speakers' echo, or too quiet to
// be the user over it, becomes silence.
// Thread rule: the worker thread only.
#pragma once

#include <span>
#include <vector>

#include "engine/viza/audio_block_queue.h"

namespace viza {

struct EchoGateState {
  static constexpr size_t kHistorySamples = 16000;  // one second
  std::vector<float> systemHistory = std::vector<float>(kHistorySamples, 0.0f);
  double lastSystemSpeechAt = 0;  // seconds on the session clock
  float lastSystemLevel = 0;
  float echoGain = 0.35f;  // how loud the echo has been relative to the system audio
};

// Level of a muted microphone block.
inline constexpr float kMutedLevel = 0.0005f;
// Microphone blocks this close after system speech are gated.
inline constexpr double kEchoWindowSec = 0.45;

// Appends a system block to the history (dropping as much from its front once it is full) and
// notes its level as system speech when it is loud enough.
void recordSystemBlock(EchoGateState& state, const AudioBlock& block, float level, double now);

// Whether a microphone block at `now` falls in the echo window.
bool echoGateApplies(const EchoGateState& state, double now);

// Replaces `block` by its echo-cancelled form, or by silence when it is mostly echo or below the
// gate, and returns its new level.
float applyEchoGate(EchoGateState& state, AudioBlock& block, float level);

// The largest of `level` and the speech-band levels of the block's thirds (just `level` for a
// block shorter than 3999 samples).
float peakLevelOfThirds(std::span<const float> block, float level);

}  // namespace viza
