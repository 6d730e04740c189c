/*
 * Decides whether one audio block is speech by comparing its level and peak with a threshold that
 * follows the channel's background noise. Each call first adds the level to the channel's history,
 * so blocks must be passed once and in order. The threshold comes from a low quantile of that
 * history and is kept within fixed bounds. In a long, loud utterance a guard can raise it further
 * or reject the block outright.
 */
#include "engine/viza/voice_activity.h"

#include <algorithm>
#include <vector>

namespace viza {
namespace {

constexpr size_t kWarmUpBlocks = 8;  // until this many levels are known, fixed values serve
constexpr float kWarmUpNoiseFloor = 0.004f;
constexpr float kWarmUpThreshold = 0.0058f;
constexpr double kNoiseFloorQuantile = 0.05;
constexpr float kNoiseFloorMin = 0.0018f;
constexpr float kNoiseFloorMax = 0.0085f;
constexpr float kThresholdOverFloor = 1.45f;
constexpr float kThresholdMin = 0.0046f;
constexpr float kMicInBothThresholdMin = 0.0052f;
constexpr float kThresholdMax = 0.0105f;
constexpr double kGuardMinActiveSec = 2.2;
constexpr size_t kGuardMinEnergies = 5;
constexpr float kLoudSpeech = 0.018f;
constexpr float kGuardThresholdShare = 0.36f;
constexpr float kGuardThresholdCap = 0.035f;
constexpr float kGuardLevelShare = 0.38f;
constexpr float kGuardPeakShare = 0.45f;
constexpr float kPeakOverThreshold = 1.18f;

}  // namespace

VoiceActivity detectVoiceActivity(ChannelStreamState& state, float level, float peakLevel,
                                  bool micInBothMode) {
  state.bandHistory.push_back(level);
  while (state.bandHistory.size() > ChannelStreamState::kBandHistoryEntries) {
    state.bandHistory.pop_front();
  }

  float threshold = kWarmUpThreshold;
  if (state.bandHistory.size() < kWarmUpBlocks) {
    state.noiseFloor = kWarmUpNoiseFloor;
  } else {
    // Sorts a copy, because the history must stay in arrival order for the oldest level to be
    // dropped first.
    std::vector<float> sorted(state.bandHistory.begin(), state.bandHistory.end());
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // With 8 to 19 levels the index is 0, the lowest one; with 20 it is 1. A single very quiet
    // block thus counts for less as the history grows.
    const size_t index =
        std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * kNoiseFloorQuantile));
    state.noiseFloor = std::clamp(sorted[index], kNoiseFloorMin, kNoiseFloorMax);
    threshold = kThresholdOverFloor * state.noiseFloor;
  }
  // A floor of 0.0018 gives 0.00261, raised to 0.0046, or to 0.0052 for the microphone in both
  // mode. A floor of 0.0085 gives 0.0123, lowered to 0.0105.
  threshold =
      std::clamp(threshold, micInBothMode ? kMicInBothThresholdMin : kThresholdMin, kThresholdMax);

  if (state.active && state.activeSec >= kGuardMinActiveSec &&
      state.bandEnergies.size() > kGuardMinEnergies) {
    std::vector<float> energies(state.bandEnergies.begin(), state.bandEnergies.end());
    std::sort(energies.begin(), energies.end());
    // At least six energies are present here, so the index is valid: six give index 4, the fifth
    // smallest.
    const float p75 = energies[3 * energies.size() / 4];
    if (p75 >= kLoudSpeech) {
      threshold = std::max(threshold, std::min(kGuardThresholdShare * p75, kGuardThresholdCap));
      // For a p75 of 0.03 the threshold is 0.0108, and a block below 0.0114 with a peak below
      // 0.0135 is rejected. Without this return, a level of 0.011 would still pass as speech.
      if (level < kGuardLevelShare * p75 && peakLevel < kGuardPeakShare * p75) {
        return {false, threshold};
      }
    }
  }
  // The peak test admits a block in which only a part is loud, but asks 18% more of it than of the
  // level.
  return {level >= threshold || peakLevel >= kPeakOverThreshold * threshold, threshold};
}

}  // namespace viza
