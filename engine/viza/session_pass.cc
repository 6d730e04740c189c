// One pass of the live session over its channels: levels, voice activity, utterance growth,
// end and split, and the partial line.
#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/session_run_state.h"
#include "engine/viza/utterance_steps.h"
#include "engine/viza/viza_streaming_session.h"
#include "engine/viza/voice_activity.h"

namespace viza {
namespace {

constexpr double kSystemRestartSec = 10.0;
constexpr double kTelemetrySec = 1.0;
constexpr int kPartialTokens = 128;
constexpr int kFinishTokens = 160;
constexpr size_t kMinDecodeSamples = 3200;  // 0.2 s
constexpr size_t kOverlapSamples = 320;     // 20 ms kept on both sides of a valley split
constexpr size_t kMinHeadSamples = 16000;
constexpr float kPartialFloorLevel = 0.025f;

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t samplesToMs(size_t samples) {
  return static_cast<uint64_t>(samples) / 16;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
}

nlohmann::json partialEvent(const std::string& line, const std::string& committed,
                            const std::string& volatileText, const std::string& speaker) {
  return {{"type", "partial"},           {"text", line},
          {"committed_text", committed}, {"volatile_text", volatileText},
          {"committed_translation", ""}, {"volatile_translation", ""},
          {"speaker", speaker}};
}

}  // namespace

double VizaStreamingSession::nowSec() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

ChannelStreamState* VizaStreamingSession::systemState(RunState& state) {
  for (const AudioChannel& channel : state.channels->list()) {
    if (channel.state->label == kSystemLabel) return channel.state.get();
  }
  return nullptr;
}

void VizaStreamingSession::emitClearingPartial(const ChannelStreamState& ch) {
  emit_.emit(partialEvent("", "", "", ch.speakerName()));
}

bool VizaStreamingSession::tick(RunState& state) {
  handleIPCCommands(state);
  const double now = nowSec();
  if (state.channels->systemStreamEnded && (source_ == "system" || source_ == "both") &&
      now - state.lastSystemRestartAt >= kSystemRestartSec) {
    state.lastSystemRestartAt = now;
    state.channels->reconcile(source_, targetPids_, true);
  }
  bool didWork = false;
  // A copy: a commit may not change the list, but the phone channel's commands can.
  for (const AudioChannel& channel : state.channels->passOrder()) {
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
  if (ch.label == kSystemLabel) recordSystemBlock(state.echo, block, level, now);
  if (isMic && source_ == "both" && echoGateApplies(state.echo, now)) {
    level = applyEchoGate(state.echo, block, level);
  }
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
  if (now - state.lastTelemetryAt >= kTelemetrySec) {
    state.lastTelemetryAt = now;
    emit_.emit({{"type", "telemetry"},
                {"rms", shownLevel},
                {"mem_mb", AudioDSP::currentResidentMemoryMB()}});
  }
  if (ch.active && !endedOrSplit) {
    if (partialDecodeDue(ch, channel.queue->count() == 0)) partialDecode(ch);
  }
}

void VizaStreamingSession::endUtterance(RunState& state, ChannelStreamState& ch,
                                        const AudioBlock& block, uint64_t ringEnd, float median) {
  const bool hadPartial = !ch.lastPartialText.empty();
  if (!hadPartial && shouldDiscardUtterance(ch, median)) {
    if (!ch.lastEmittedPartial.empty()) emitClearingPartial(ch);
    ch.resetAfterCommit(block, ringEnd);
    return;
  }
  const PrefixAndDraft tokens = splitPrefixAndDraft(ch);
  std::string text;
  if (ch.audioAccum.size() >= kMinDecodeSamples) {
    text = trimmed(transcribeAudio(ch.audioAccum, kFinishTokens, tokens.prefix,
                                   tokens.draft
                                       ? std::optional<std::span<const int32_t>>(*tokens.draft)
                                       : std::nullopt)
                       .text);
  }
  if (text.empty()) text = ch.lastPartialText;
  const float uttLevel = hadPartial ? std::max(median, kPartialFloorLevel) : median;
  commitSentence(ch, text, ch.audioAccum, ch.utteranceStartMs, ringEnd, uttLevel, median,
                 systemState(state));
  ch.resetAfterCommit(block, ringEnd);
}

void VizaStreamingSession::forcedSplit(RunState& state, ChannelStreamState& ch, uint64_t ringEnd,
                                       float median) {
  const PrefixAndDraft tokens = splitPrefixAndDraft(ch);
  const std::optional<std::span<const int32_t>> draft =
      tokens.draft ? std::optional<std::span<const int32_t>>(*tokens.draft) : std::nullopt;
  const std::string full;  // a word-aligned split needs the aligner's word times
  const ChannelStreamState* sys = systemState(state);
  const size_t length = ch.audioAccum.size();
  const int64_t valley = AudioDSP::findValleySplitSample(
      ch.audioAccum, std::max(ch.activeSec - 4.6, 2.9), std::max(ch.activeSec - 0.5, 4.6), 16000);
  if (valley > static_cast<int64_t>(kMinHeadSamples) &&
      valley < static_cast<int64_t>(length) - static_cast<int64_t>(kMinDecodeSamples)) {
    const size_t v = static_cast<size_t>(valley);
    const uint64_t splitMs = saturatingAdd(ch.utteranceStartMs, samplesToMs(v));
    const std::span<const float> head(ch.audioAccum.data(), v);
    std::string headText = trimmed(transcribeAudio(head, kFinishTokens, {}, std::nullopt).text);
    const std::string& fallback = full.empty() ? ch.lastPartialText : full;
    if (headText.empty()) headText = fallback;
    const std::string rest = AudioDSP::stitchOverlapText(headText, fallback);
    commitSentence(ch, headText, head, ch.utteranceStartMs, splitMs, median, median, sys);
    std::vector<float> tail(
        ch.audioAccum.begin() + static_cast<std::ptrdiff_t>(v - kOverlapSamples),
        ch.audioAccum.end());
    carryOver(ch, std::move(tail), splitMs, rest);
    return;
  }
  std::string text = full;
  if (text.empty()) {
    text = trimmed(transcribeAudio(ch.audioAccum, kFinishTokens, tokens.prefix, draft).text);
  }
  if (text.empty()) text = ch.lastPartialText;
  commitSentence(ch, text, ch.audioAccum, ch.utteranceStartMs, ringEnd, median, median, sys);
  ch.resetAfterCommit(std::nullopt, ringEnd);
}

void VizaStreamingSession::carryOver(ChannelStreamState& ch, std::vector<float> tail,
                                     uint64_t splitMs, const std::string& rest) {
  ch.audioAccum = std::move(tail);
  ch.activeSec = static_cast<double>(ch.audioAccum.size()) / kSampleRate;
  ch.utteranceStartMs = splitMs;
  ch.lastUtteranceEndMs = splitMs;
  ch.active = true;
  ch.fromCarryover = true;
  ch.chunkId = 0;
  ch.speechBlocks = 0;
  ch.silentBlocks = 0;
  ch.lastDecodedSamples = 0;
  ch.lastPartialText = rest;
  ch.lastPartialTokens.clear();
  ch.textLA2.reset();
  ch.trLA2.reset();
  if (rest.empty()) {
    ch.lastEmittedPartial.clear();
    return;
  }
  ch.lastEmittedPartial = ch.linePrefix() + rest;
  emit_.emit(partialEvent(ch.lastEmittedPartial, "", rest, ch.speakerName()));
}

void VizaStreamingSession::partialDecode(ChannelStreamState& ch) {
  const float median = medianBandEnergy(ch);
  const PrefixAndDraft tokens = splitPrefixAndDraft(ch);
  TranscribedText decoded = transcribeAudio(
      ch.audioAccum, kPartialTokens, tokens.prefix,
      tokens.draft ? std::optional<std::span<const int32_t>>(*tokens.draft) : std::nullopt);
  ++ch.chunkId;
  if (!decoded.tokens.empty()) ch.lastPartialTokens = std::move(decoded.tokens);
  const std::optional<std::string> cleaned = AudioDSP::cleanHallucinations(decoded.text, median);
  if (!cleaned || cleaned->empty()) return;
  const std::string stitched = AudioDSP::stitchOverlapText(ch.lastCommittedText, *cleaned);
  if (stitched.empty()) return;
  ch.lastPartialText = stitched;
  const std::string line = ch.linePrefix() + stitched;
  if (line == ch.lastEmittedPartial) return;
  ch.lastEmittedPartial = line;
  const BackendLA2Stabilizer::Split text = ch.textLA2.update(stitched, false);
  BackendLA2Stabilizer::Split translation;
  if (const std::string tr = translate(stitched); !tr.empty()) {
    translation = ch.trLA2.update(tr, false);
  }
  nlohmann::json event = partialEvent(line, text.committed, text.volatileText, ch.speakerName());
  event["committed_translation"] = translation.committed;
  event["volatile_translation"] = translation.volatileText;
  event["prosody"] = AudioDSP::computeProsody(ch.audioAccum, median, 0).toJson();
  event["marginalia"] = nlohmann::json::array();
  emit_.emit(event);
}

}  // namespace viza
