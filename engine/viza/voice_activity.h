// The adaptive speech test of one block: a noise floor from the lowest levels of the channel's
// recent blocks, a threshold above it within fixed bounds, and a guard that keeps the quiet
// tail of loud speech from holding an utterance open.
// Thread rule: called on the worker thread with the channel's state.
#pragma once

#include "engine/viza/channel_stream_state.h"

namespace viza {

struct VoiceActivity {
  bool isSpeech = false;
  float threshold = 0;
};

// `level` is the block's speech-band level, `peakLevel` the largest of it and its thirds'.
// `micInBothMode`: the microphone channel while both sources are captured, whose threshold
// never drops below that of the other channels. Appends `level` to the channel's history and
// updates its noise floor.
VoiceActivity detectVoiceActivity(ChannelStreamState& state, float level, float peakLevel,
                                  bool micInBothMode);

}  // namespace viza
