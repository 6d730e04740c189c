// One pass of the live session over its channels: levels, voice activity, utterance growth,
// end and split, and the partial line.
#include <algorithm>
#include <chrono>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/session_pass_steps.h"
#include "engine/viza/session_run_state.h"
#include "engine/viza/split_windows.h"
#include "engine/viza/utterance_steps.h"
#include "engine/viza/viza_streaming_session.h"
#include "engine/viza/voice_activity.h"

namespace viza {
namespace {

using pass::draftOf;
using pass::kFinishTokens;
using pass::kMinDecodeSamples;
using pass::partialEvent;
using pass::trimmed;

constexpr double kSystemRestartSec = 10.0;
constexpr double kTelemetrySec = 1.0;
constexpr int kPartialTokens = 128;
// Lowest level that endUtterance reports for an utterance that already had partial text.
constexpr float kPartialFloorLevel = 0.025f;

}  // namespace

double VizaStreamingSession::nowSec() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

// The pointer is borrowed from the channel list and is null when no system channel exists. Look it
// up again for each use rather than keeping it, since commands can change the list.
ChannelStreamState* VizaStreamingSession::systemState(RunState& state) {
  for (const AudioChannel& channel : state.channels->list()) {
    if (channel.state->label == kSystemLabel) return channel.state.get();
  }
  return nullptr;
}

void VizaStreamingSession::emitClearingPartial(const ChannelStreamState& ch) {
  emit_.emit(partialEvent("", "", "", ch.speakerName()));
}

// Takes at most one block from each channel, so a channel with a backlog cannot starve the others.
// False means that no queue had a block. Commands run first, so the channels visited below already
// reflect them.
bool VizaStreamingSession::tick(RunState& state) {
  handleIPCCommands(state);
  const double now = nowSec();
  // The time is stored before the attempt, so a restart that fails also waits the full interval. A
  // stream error sets it too: after an error at 100 s the first retry comes at 110 s or later.
  if (state.channels->systemStreamEnded && (source_ == "system" || source_ == "both") &&
      now - state.lastSystemRestartAt >= kSystemRestartSec) {
    state.lastSystemRestartAt = now;
    state.channels->reconcile(source_, targetPids_, true);
  }
  bool didWork = false;
  // A copy: a commit may not change the list, but the phone channel's commands can.
  for (const AudioChannel& channel : state.channels->passOrder()) {
    // An error does not skip the channel: a block still waiting in its queue is processed in the
    // same pass.
    if (std::optional<std::string> error = channel.queue->popError()) {
      if (channel.state->label == kSystemLabel) {
        state.channels->systemStreamEnded = true;
        state.lastSystemRestartAt = now;
      }
      emit_.emitMessage("error", *error);
    }
    std::optional<AudioBlock> block = channel.queue->pop();
    if (!block) continue;
    didWork = true;
    processBlock(state, channel, std::move(*block), now);
  }
  return didWork;
}

void VizaStreamingSession::processBlock(RunState& state, const AudioChannel& channel,
                                        AudioBlock block, double now) {
  ChannelStreamState& ch = *channel.state;
  float level = block.empty() ? 0.0f : AudioDSP::speechBandRMS(block);
  const bool isMic = ch.label == kMicLabel;
  // System audio is recorded as the reference that the echo gate needs for the microphone. The
  // gate's level replaces the measured one, so voice detection, the utterance steps and the level
  // event all work from the gated value.
  if (ch.label == kSystemLabel) recordSystemBlock(state.echo, block, level, now);
  if (isMic && source_ == "both" && echoGateApplies(state.echo, now)) {
    level = applyEchoGate(state.echo, block, level);
  }
  // The ring position is on the same millisecond clock as utteranceStartMs; it becomes the end
  // time of a sentence that finishes with this block.
  const uint64_t ringEnd = ringBuffer_.append(block).second;
  const float peak = peakLevelOfThirds(block, level);
  const bool isSpeech = detectVoiceActivity(ch, level, peak, isMic && source_ == "both").isSpeech;

  bool endedOrSplit = false;
  if (ch.active) {
    const UtteranceStep step = stepActiveChannel(ch, block, level, isSpeech);
    const float median = medianBandEnergy(ch);
    if (step == UtteranceStep::ended) {
      endUtterance(state, ch, block, ringEnd, median);
      endedOrSplit = true;
    } else if (step == UtteranceStep::splitDue) {
      forcedSplit(state, ch, ringEnd, median);
      endedOrSplit = true;
    }
  } else {
    stepIdleChannel(ch, block, level, isSpeech, ringEnd);
  }

  const double shownLevel = std::max(level, 0.0f);
  emit_.emit({{"type", "level"}, {"rms", shownLevel}});
  // The timer belongs to the run, not to a channel, so two active channels still share one
  // telemetry event per second.
  if (now - state.lastTelemetryAt >= kTelemetrySec) {
    state.lastTelemetryAt = now;
    emit_.emit({{"type", "telemetry"},
                {"rms", shownLevel},
                {"mem_mb", AudioDSP::currentResidentMemoryMB()}});
  }
  // Checking active alone is not enough: a split that carries a tail over leaves the channel
  // active, and it would be decoded again at once. The queue test tells partialDecodeDue whether
  // this channel has caught up with its audio.
  if (ch.active && !endedOrSplit) {
    if (partialDecodeDue(ch, channel.queue->count() == 0)) partialDecode(ch);
  }
}

void VizaStreamingSession::endUtterance(RunState& state, ChannelStreamState& ch,
                                        const AudioBlock& block, uint64_t ringEnd, float median) {
  const bool hadPartial = !ch.lastPartialText.empty();
  // Only an utterance without partial text can be discarded as noise. Once text was recognised,
  // the utterance goes on to the commit below.
  if (!hadPartial && shouldDiscardUtterance(ch, median)) {
    if (!ch.lastEmittedPartial.empty()) emitClearingPartial(ch);
    ch.resetAfterCommit(block, ringEnd);
    return;
  }
  const PrefixAndDraft tokens = splitPrefixAndDraft(ch);
  std::string text;
  // Audio shorter than 3200 samples is not decoded. In that case, and when the final decode comes
  // back empty, the last partial text stands in, so words already recognised are not lost.
  if (ch.audioAccum.size() >= kMinDecodeSamples) {
    text =
        trimmed(transcribeAudio(ch.audioAccum, kFinishTokens, tokens.prefix, draftOf(tokens)).text);
  }
  if (text.empty()) text = ch.lastPartialText;
  text = withoutPhantomTail(ch, std::move(text));
  // With a partial and a median of 0.01 the utterance level becomes 0.025, while the raw 0.01 is
  // still passed beside it; without a partial both are 0.01.
  const float uttLevel = hadPartial ? std::max(median, kPartialFloorLevel) : median;
  commitSentence(ch, text, ch.audioAccum, ch.utteranceStartMs, ringEnd, uttLevel, median,
                 systemState(state));
  // Must follow the commit, which still reads the utterance's audio and start time from the
  // channel.
  ch.resetAfterCommit(block, ringEnd);
}

std::string VizaStreamingSession::withoutPhantomTail(const ChannelStreamState& ch,
                                                     std::string text) {
  // The aligner runs only when it is loaded, there is text to judge and the audio ends quietly;
  // otherwise the text passes through untouched.
  if (!hasFA_ || !qwenEngine_ || text.empty() || !quietTailWantsPhantomCheck(ch.audioAccum)) {
    return text;
  }
  return qwenEngine_->filterPhantomTailWords(ch.audioAccum, text);
}

void VizaStreamingSession::partialDecode(ChannelStreamState& ch) {
  const float median = medianBandEnergy(ch);
  const PrefixAndDraft tokens = splitPrefixAndDraft(ch);
  TranscribedText decoded =
      transcribeAudio(ch.audioAccum, kPartialTokens, tokens.prefix, draftOf(tokens));
  ++ch.chunkId;
  // Stored before the text is checked, so a decode whose text is rejected below still updates the
  // tokens. An empty decode keeps the earlier ones.
  if (!decoded.tokens.empty()) ch.lastPartialTokens = std::move(decoded.tokens);
  const std::optional<std::string> cleaned = AudioDSP::cleanHallucinations(decoded.text, median);
  // Returning here leaves the line on show and lastPartialText as they were, so a bad decode does
  // not erase a good one.
  if (!cleaned || cleaned->empty()) return;
  const std::string stitched = AudioDSP::stitchOverlapText(ch.lastCommittedText, *cleaned);
  if (stitched.empty()) return;
  // Kept even if the line turns out to be unchanged, because endUtterance and forcedSplit fall
  // back on it.
  ch.lastPartialText = stitched;
  const std::string line = ch.linePrefix() + stitched;
  // A repeated line stops here, before the stabilisers are advanced, a translation is requested or
  // an event is sent.
  if (line == ch.lastEmittedPartial) return;
  ch.lastEmittedPartial = line;
  const BackendLA2Stabilizer::Split text = ch.textLA2.update(stitched, false);
  // Stays empty when there is no translation; trLA2 is then not fed, so its state waits for the
  // next real translation.
  BackendLA2Stabilizer::Split translation;
  if (const std::string tr = translate(stitched); !tr.empty()) {
    translation = ch.trLA2.update(tr, false);
  }
  nlohmann::json event = partialEvent(line, text.committed, text.volatileText, ch.speakerName());
  event["committed_translation"] = translation.committed;
  event["volatile_translation"] = translation.volatileText;
  event["prosody"] = AudioDSP::computeProsody(ch.audioAccum, median, 0).toJson();
  event["marginalia"] = notesFor(stitched, false);
  emit_.emit(event);
}

}  // namespace viza
