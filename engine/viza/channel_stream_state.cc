/*
 * Names a channel's speaker and clears its utterance state at a commit, while choosing the audio
 * that leads into the next utterance.
 */
#include "engine/viza/channel_stream_state.h"

namespace viza {

std::string ChannelStreamState::speakerName() const {
  if (label == kMicLabel) return "Me";
  if (label == kPhoneLabel) return "iPhone";
  return "System";
}

void ChannelStreamState::resetAfterCommit(std::optional<AudioBlock> prerollBlock,
                                          std::optional<uint64_t> endMs) {
  std::deque<AudioBlock> nextPreroll;
  // The tail is copied here because audioAccum is cleared below. With 20000 samples, 12000 to
  // 15999 and 16000 to 19999 become two blocks; with 7999, prerollBlock is used if given.
  if (audioAccum.size() >= kCommitPrerollSamples) {
    const auto tail = audioAccum.end() - static_cast<ptrdiff_t>(kCommitPrerollSamples);
    nextPreroll.emplace_back(tail, tail + static_cast<ptrdiff_t>(kBlockSamples));
    nextPreroll.emplace_back(tail + static_cast<ptrdiff_t>(kBlockSamples), audioAccum.end());
  } else if (prerollBlock) {
    nextPreroll.push_back(std::move(*prerollBlock));
  }
  active = false;
  fromCarryover = false;
  chunkId = 0;
  speechBlocks = 0;
  silentBlocks = 0;
  activeSec = 0;
  // Without endMs the earlier end time stays.
  if (endMs) lastUtteranceEndMs = *endMs;
  audioAccum.clear();
  bandEnergies.clear();
  lastPartialTokens.clear();
  lastPartialText.clear();
  lastEmittedPartial.clear();
  lastDecodedSamples = 0;
  textLA2.reset();
  trLA2.reset();
  preroll = std::move(nextPreroll);
}

}  // namespace viza
