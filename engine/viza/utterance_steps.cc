/*
 * Advances one channel's utterance block by block and decides when it ends, needs a split, is
 * dropped or gets a partial decode. An idle channel keeps a short preroll until a speech block
 * opens an utterance. From then on each block, silent or not, joins audioAccum, whose size drives
 * the length limits, the discard test and the partial schedule. All state lives in the
 * ChannelStreamState passed in, and no lock is taken here.
 */
#include "engine/viza/utterance_steps.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace viza {
namespace {

constexpr double kLongUtteranceSec = 3.0;
constexpr int kSilentBlocksToEndLong = 2;
constexpr int kSilentBlocksToEndShort = 3;
constexpr float kEmptyMedian = 0.012f;
constexpr size_t kMinFinishSamples = 3200;         // 0.2 s
constexpr size_t kCarryoverDiscardSamples = 6400;  // 0.4 s
constexpr float kQuietMedian = 0.0052f;
constexpr int kMinPartialSpeechBlocks = 2;
constexpr double kMaxPartialSec = 4.8;
constexpr size_t kPartialEverySamples = 16000;  // 1 s
constexpr uint64_t kMsPerSecond = 1000;

double seconds(size_t samples) {
  return static_cast<double>(samples) / kSampleRate;
}

}  // namespace

void stepIdleChannel(ChannelStreamState& state, AudioBlock block, float level, bool isSpeech,
                     uint64_t ringEndMs) {
  if (!isSpeech) {
    state.preroll.push_back(std::move(block));
    while (state.preroll.size() > ChannelStreamState::kPrerollBlocks) state.preroll.pop_front();
    return;
  }
  state.active = true;
  state.fromCarryover = false;
  state.chunkId = 0;
  state.speechBlocks = 1;
  state.silentBlocks = 0;
  state.bandEnergies = {level};
  state.audioAccum.clear();
  for (const AudioBlock& lead : state.preroll) {
    state.audioAccum.insert(state.audioAccum.end(), lead.begin(), lead.end());
  }
  state.audioAccum.insert(state.audioAccum.end(), block.begin(), block.end());
  state.preroll.clear();
  state.activeSec = seconds(state.audioAccum.size());
  const auto lengthMs = static_cast<uint64_t>(state.activeSec * kMsPerSecond);
  // With the ring at 5000 ms and 1000 ms gathered, preroll included, the start is 4000. The test
  // keeps the unsigned subtraction from wrapping near the start of the ring.
  state.utteranceStartMs = ringEndMs > lengthMs ? ringEndMs - lengthMs : 0;
}

UtteranceStep stepActiveChannel(ChannelStreamState& state, const AudioBlock& block, float level,
                                bool isSpeech) {
  state.audioAccum.insert(state.audioAccum.end(), block.begin(), block.end());
  state.activeSec = seconds(state.audioAccum.size());
  if (isSpeech) {
    ++state.speechBlocks;
    state.silentBlocks = 0;
    state.bandEnergies.push_back(level);
    while (state.bandEnergies.size() > ChannelStreamState::kBandEnergyEntries) {
      state.bandEnergies.pop_front();
    }
  } else {
    ++state.silentBlocks;
  }
  // Below 3 s three silent blocks in a row are needed, from 3 s on two.
  const int silentToEnd =
      state.activeSec >= kLongUtteranceSec ? kSilentBlocksToEndLong : kSilentBlocksToEndShort;
  // Tested before the length, so an utterance that meets both limits ends instead of being split.
  if (state.silentBlocks >= silentToEnd) return UtteranceStep::ended;
  if (state.activeSec >= kForcedSplitSec) return UtteranceStep::splitDue;
  return UtteranceStep::continues;
}

float medianBandEnergy(const ChannelStreamState& state) {
  // Lies above kQuietMedian, so a missing history does not count as quiet.
  if (state.bandEnergies.empty()) return kEmptyMedian;
  std::vector<float> sorted(state.bandEnergies.begin(), state.bandEnergies.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

bool shouldDiscardUtterance(const ChannelStreamState& state, float medianLevel) {
  const size_t samples = state.audioAccum.size();
  if (samples < kMinFinishSamples) return true;
  // Audio carried over skips the loudness test: it is dropped only when short and without any
  // speech block.
  if (state.fromCarryover) return state.speechBlocks == 0 && samples <= kCarryoverDiscardSamples;
  return state.speechBlocks <= 1 && medianLevel < kQuietMedian;
}

bool partialDecodeDue(ChannelStreamState& state, bool queueEmpty) {
  if (!queueEmpty || state.speechBlocks < kMinPartialSpeechBlocks ||
      state.activeSec > kMaxPartialSec) {
    return false;
  }
  const size_t length = state.audioAccum.size();
  if (length < state.lastDecodedSamples + kPartialEverySamples) return false;
  // Moved only when a decode is granted: after one at 20000 samples, the next is due at 36000.
  state.lastDecodedSamples = length;
  return true;
}

}  // namespace viza
