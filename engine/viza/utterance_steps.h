// The steps one audio block takes a channel's utterance through: start (or lead-in while idle),
// growth, the end after a pause, the forced split of a long utterance, and whether a partial
// decode is due.
// Thread rule: called on the worker thread with the channel's state.
#pragma once

#include <cstdint>

#include "engine/viza/audio_block_queue.h"
#include "engine/viza/channel_stream_state.h"

namespace viza {

inline constexpr double kSampleRate = 16000.0;
inline constexpr double kForcedSplitSec = 6.0;

enum class UtteranceStep {
  continues,
  ended,     // a long enough pause: finish or discard the utterance
  splitDue,  // too long without a pause: split it
};

// An idle channel: speech starts an utterance from the lead-in blocks and this one, whose
// start lies `block` before `ringEndMs` (never before 0); silence joins the lead-in (at most
// three blocks).
void stepIdleChannel(ChannelStreamState& state, AudioBlock block, float level, bool isSpeech,
                     uint64_t ringEndMs);

// An active channel: the block joins the utterance. It ends after two silent blocks once it is
// 3 s long, after three before; else at 6 s it is due for a split.
UtteranceStep stepActiveChannel(ChannelStreamState& state, const AudioBlock& block, float level,
                                bool isSpeech);

// The median level of the utterance's speech blocks; 0.012 without any.
float medianBandEnergy(const ChannelStreamState& state);

// Whether an ended utterance that produced no partial line holds too little speech to finish.
bool shouldDiscardUtterance(const ChannelStreamState& state, float medianLevel);

// Whether this block warrants a partial decode: the queue is caught up, at least two speech
// blocks, at most 4.8 s, and a second of new audio since the last decode (then recorded).
bool partialDecodeDue(ChannelStreamState& state, bool queueEmpty);

}  // namespace viza
