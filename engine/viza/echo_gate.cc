/*
 * Decides whether a microphone block is the speakers' echo or the user. recordSystemBlock fills
 * the shared EchoGateState, echoGateApplies tests the time since the last loud system block, and
 * applyEchoGate cancels the echo, then mutes or replaces the block. System audio has to be
 * recorded first, because the gate compares against the stored history and level.
 */
#include "engine/viza/echo_gate.h"

#include <algorithm>

#include "engine/viza/audio_dsp.h"

namespace viza {
namespace {

constexpr float kSystemSpeechLevel = 0.005f;
constexpr float kGainUpdateMinSystem = 0.008f;
constexpr float kGainUpdateShare = 0.9f;  // the microphone is quieter than this share of S
constexpr float kGainSmoothing = 0.9f;
constexpr float kRatioFloor = 0.0001f;
constexpr float kRatioMin = 0.05f;
constexpr float kRatioMax = 0.85f;
constexpr float kGateMin = 0.038f;
constexpr float kGateOverEcho = 2.2f;
constexpr float kEchoCoherence = 0.32f;
constexpr size_t kThirdsMinSamples = 3999;

}  // namespace

void recordSystemBlock(EchoGateState& state, const AudioBlock& block, float level, double now) {
  std::vector<float>& history = state.systemHistory;
  if (history.size() >= EchoGateState::kHistorySamples) {
    // The history starts full of zeros, so blocks up to its length leave its size unchanged; min
    // keeps a longer block from erasing past the end.
    history.erase(history.begin(),
                  history.begin() + static_cast<ptrdiff_t>(std::min(block.size(), history.size())));
  }
  history.insert(history.end(), block.begin(), block.end());
  if (level >= kSystemSpeechLevel) {
    state.lastSystemSpeechAt = now;
    state.lastSystemLevel = level;
  }
}

bool echoGateApplies(const EchoGateState& state, double now) {
  return now - state.lastSystemSpeechAt <= kEchoWindowSec;
}

float applyEchoGate(EchoGateState& state, AudioBlock& block, float level) {
  AudioDSP::EchoSuppression suppressed =
      AudioDSP::suppressSpeakerEchoFromMic(block, state.systemHistory);
  const float cleanedLevel =
      suppressed.cleaned.empty() ? 0.0f : AudioDSP::speechBandRMS(suppressed.cleaned);
  const float system = state.lastSystemLevel;
  // A microphone near or above the system level may carry the user's voice, which must not be
  // learned as echo.
  if (system > kGainUpdateMinSystem && level < kGainUpdateShare * system) {
    // Level 0.05 over system 0.1 gives 0.5, which moves a gain of 0.35 to 0.9 * 0.35 + 0.1 * 0.5 =
    // 0.365.
    const float ratio = level / std::max(system, kRatioFloor);
    state.echoGain = kGainSmoothing * state.echoGain +
                     (1.0f - kGainSmoothing) * std::min(std::max(ratio, kRatioMin), kRatioMax);
  }
  // At gain 0.35, system level 0.1 gives a gate of 0.077; at 0.04 the product is 0.0308, so the
  // 0.038 floor applies.
  const float gate = std::max(kGateMin, kGateOverEcho * system * state.echoGain);
  if (suppressed.echoCoherence >= kEchoCoherence || cleanedLevel < gate) {
    std::fill(block.begin(), block.end(), 0.0f);
    return kMutedLevel;
  }
  block = std::move(suppressed.cleaned);
  return cleanedLevel;
}

float peakLevelOfThirds(std::span<const float> block, float level) {
  if (block.size() < kThirdsMinSamples) return level;
  // The last third takes the remainder: 4000 samples split into 1333, 1333 and 1334.
  const size_t third = block.size() / 3;
  float peak = level;
  peak = std::max(peak, AudioDSP::speechBandRMS(block.subspan(0, third)));
  peak = std::max(peak, AudioDSP::speechBandRMS(block.subspan(third, third)));
  peak = std::max(peak, AudioDSP::speechBandRMS(block.subspan(2 * third)));
  return peak;
}

}  // namespace viza
