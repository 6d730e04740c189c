// One live channel's streaming state: the utterance in progress, the blocks heard before it,
// the level history behind the voice-activity threshold, and the partial-line bookkeeping.
// Thread rule: used on the session's worker thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/viza/audio_block_queue.h"
#include "engine/viza/la2_stabilizer.h"

namespace viza {

inline constexpr const char* kMicLabel = "마이크";
inline constexpr const char* kSystemLabel = "시스템";
inline constexpr const char* kPhoneLabel = "iPhone";

struct ChannelStreamState {
  static constexpr size_t kPrerollBlocks = 3;
  static constexpr size_t kBandEnergyEntries = 64;
  static constexpr size_t kBandHistoryEntries = 80;
  static constexpr float kInitialNoiseFloor = 0.0028f;
  // Kept as the next utterance's lead-in when an utterance ends: half a second.
  static constexpr size_t kCommitPrerollSamples = 8000;
  static constexpr size_t kBlockSamples = 4000;

  explicit ChannelStreamState(std::string channelLabel) : label(std::move(channelLabel)) {}

  // "Me" for the microphone, "iPhone" for the phone link, "System" for anything else.
  std::string speakerName() const;
  // "[" + label + "] ".
  std::string linePrefix() const { return "[" + label + "] "; }

  // Ends the utterance: the lead-in of the next one is the last half second of this one when
  // it is that long, else `prerollBlock` (or nothing). A given `endMs` becomes the end of the
  // previous utterance. The level history, noise floor and finished texts stay.
  void resetAfterCommit(std::optional<AudioBlock> prerollBlock, std::optional<uint64_t> endMs);

  std::string label;
  bool active = false;
  bool fromCarryover = false;
  int chunkId = 0;
  int speechBlocks = 0;
  int silentBlocks = 0;
  double activeSec = 0;
  std::deque<AudioBlock> preroll;
  std::deque<float> bandEnergies;
  std::deque<float> bandHistory;
  std::vector<float> audioAccum;
  uint64_t utteranceStartMs = 0;
  uint64_t lastUtteranceEndMs = 0;
  size_t lastDecodedSamples = 0;
  std::string lastPartialText;
  std::vector<int32_t> lastPartialTokens;
  std::string lastEmittedPartial;
  std::string lastCommittedText;
  std::vector<std::pair<double, std::string>> recentTexts;
  float noiseFloor = kInitialNoiseFloor;
  BackendLA2Stabilizer textLA2;
  BackendLA2Stabilizer trLA2;
};

}  // namespace viza
