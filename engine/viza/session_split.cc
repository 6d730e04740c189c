// The forced split of an utterance that runs 6 s without a pause: at a word boundary the
// aligner finds, else at the quietest point, else the whole utterance is finished.
#include <algorithm>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/session_pass_steps.h"
#include "engine/viza/session_run_state.h"
#include "engine/viza/split_windows.h"
#include "engine/viza/utterance_steps.h"
#include "engine/viza/viza_streaming_session.h"

namespace viza {
namespace {

using pass::draftOf;
using pass::kFinishTokens;
using pass::kMinDecodeSamples;
using pass::partialEvent;
using pass::samplesToMs;
using pass::saturatingAdd;
using pass::trimmed;

constexpr size_t kOverlapSamples = 320;    // 20 ms kept on both sides of a valley split
constexpr size_t kMinHeadSamples = 16000;  // a valley cut leaves at least 1 s before it
constexpr int kSampleRateHz = 16000;

}  // namespace

// Each path commits one sentence. The two cuts then keep the rest as a running utterance through
// carryOver, while the last path resets the channel.
void VizaStreamingSession::forcedSplit(RunState& state, ChannelStreamState& ch, uint64_t ringEnd,
                                       float median) {
  const PrefixAndDraft tokens = splitPrefixAndDraft(ch);
  const ChannelStreamState* sys = systemState(state);
  std::string full;
  if (hasFA_ && qwenEngine_) {
    full =
        trimmed(transcribeAudio(ch.audioAccum, kFinishTokens, tokens.prefix, draftOf(tokens)).text);
    // False means that nothing was committed or changed, so the valley can still be tried; the
    // decoded text is kept for reuse below.
    if (!full.empty() && wordAlignedSplit(ch, full, median, sys)) return;
  }

  const size_t length = ch.audioAccum.size();
  const SplitWindow window = valleySplitWindow(ch.activeSec);
  const int64_t valley =
      AudioDSP::findValleySplitSample(ch.audioAccum, window.minSec, window.maxSec, kSampleRateHz);
  // Compared as signed values, so a negative result or a short utterance cannot wrap around. With
  // 96000 samples the cut must lie above 16000 and below 92800, which also keeps v -
  // kOverlapSamples from underflowing.
  if (valley > static_cast<int64_t>(kMinHeadSamples) &&
      valley < static_cast<int64_t>(length) - static_cast<int64_t>(kMinDecodeSamples)) {
    const size_t v = static_cast<size_t>(valley);
    // A cut at sample 48000 lies 3000 ms in, so an utterance that began at 10000 ms is split at
    // 13000 ms.
    const uint64_t splitMs = saturatingAdd(ch.utteranceStartMs, samplesToMs(v));
    const std::span<const float> head(ch.audioAccum.data(), v);
    // Decoded without prefix or draft, since those were prepared for the whole utterance and not
    // for the part before the cut.
    std::string headText = trimmed(transcribeAudio(head, kFinishTokens, {}, std::nullopt).text);
    const std::string& fallback = full.empty() ? ch.lastPartialText : full;
    if (headText.empty()) headText = fallback;
    // Worked out before the commit and carryOver, because fallback may refer to
    // ch.lastPartialText, which carryOver overwrites.
    const std::string rest = AudioDSP::stitchOverlapText(headText, fallback);
    commitSentence(ch, headText, head, ch.utteranceStartMs, splitMs, median, median, sys);
    // Starts 320 samples before the cut, so a sound lying across it is heard whole: a cut at 48000
    // copies from 47680. It must be a copy, as carryOver replaces the buffer it comes from.
    std::vector<float> tail(
        ch.audioAccum.begin() + static_cast<std::ptrdiff_t>(v - kOverlapSamples),
        ch.audioAccum.end());
    carryOver(ch, std::move(tail), splitMs, rest);
    return;
  }

  std::string text = full;
  // Without an aligner nothing has been decoded yet, so the whole utterance is decoded here; the
  // last partial is the final resort.
  if (text.empty()) {
    text =
        trimmed(transcribeAudio(ch.audioAccum, kFinishTokens, tokens.prefix, draftOf(tokens)).text);
  }
  if (text.empty()) text = ch.lastPartialText;
  commitSentence(ch, text, ch.audioAccum, ch.utteranceStartMs, ringEnd, median, median, sys);
  ch.resetAfterCommit(std::nullopt, ringEnd);
}

// Returns true only after the head is committed and the tail carried over. The false return comes
// before any change to the channel, which forcedSplit relies on when it goes on to the valley.
bool VizaStreamingSession::wordAlignedSplit(ChannelStreamState& ch, const std::string& full,
                                            float median, const ChannelStreamState* sys) {
  const SplitWindow window = wordAlignedSplitWindow(ch.activeSec);
  const std::optional<engine::WordAlignedSplit> cut =
      qwenEngine_->findWordAlignedSplit(ch.audioAccum, full, window.minSec, window.maxSec);
  const auto length = static_cast<int64_t>(ch.audioAccum.size());
  // The aligner only cuts inside the audio; anything else is treated as no cut, so the valley
  // is tried rather than slicing outside the utterance.
  if (!cut || cut->splitSample <= 0 || cut->splitSample >= length) return false;
  const auto s = static_cast<size_t>(cut->splitSample);
  const uint64_t splitMs = saturatingAdd(ch.utteranceStartMs, samplesToMs(s));
  const std::span<const float> head(ch.audioAccum.data(), s);
  commitSentence(ch, cut->prefixText, head, ch.utteranceStartMs, splitMs, median, median, sys);
  const std::string rest = AudioDSP::stitchOverlapText(cut->prefixText, full);
  // Begins exactly at the cut, without the overlap of a valley split, because the cut falls
  // between words.
  std::vector<float> tail(ch.audioAccum.begin() + static_cast<std::ptrdiff_t>(s),
                          ch.audioAccum.end());
  carryOver(ch, std::move(tail), splitMs, rest);
  return true;
}

// Makes the tail the channel's running utterance, as if it had begun at the cut, and clears what
// described the audio before it.
void VizaStreamingSession::carryOver(ChannelStreamState& ch, std::vector<float> tail,
                                     uint64_t splitMs, const std::string& rest) {
  ch.audioAccum = std::move(tail);
  // Recomputed from the tail, since the split windows are derived from it; the old value would
  // describe audio that is gone.
  ch.activeSec = static_cast<double>(ch.audioAccum.size()) / kSampleRate;
  ch.utteranceStartMs = splitMs;
  ch.lastUtteranceEndMs = splitMs;
  ch.active = true;
  ch.fromCarryover = true;
  ch.chunkId = 0;
  ch.speechBlocks = 0;
  ch.silentBlocks = 0;
  // Counted in the old, longer buffer, so it would be wrong for the tail.
  ch.lastDecodedSamples = 0;
  // Serves as the fallback text if later decodes are empty. When it is not empty it also keeps
  // endUtterance from discarding the tail as noise.
  ch.lastPartialText = rest;
  // The old tokens also cover the words just committed, and the stabilisers' history does too, so
  // all three start afresh.
  ch.lastPartialTokens.clear();
  ch.textLA2.reset();
  ch.trLA2.reset();
  if (rest.empty()) {
    ch.lastEmittedPartial.clear();
    return;
  }
  ch.lastEmittedPartial = ch.linePrefix() + rest;
  // Shows the remaining words at once instead of leaving a gap until the next decode. They are
  // sent as volatile, because the fresh stabiliser has confirmed none of them.
  emit_.emit(partialEvent(ch.lastEmittedPartial, "", rest, ch.speakerName()));
}

}  // namespace viza
