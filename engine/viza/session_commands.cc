// The commands a running live session takes from standard input, applied at the start of a
// pass; the slow ones run as jobs on the session's pool.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/backend_log.h"
#include "engine/viza/base64_decode.h"
#include "engine/viza/prompt_language.h"
#include "engine/viza/session_run_state.h"
#include "engine/viza/viza_streaming_session.h"

namespace viza {
namespace {

// Applies when no engine is loaded; otherwise the list the engine returns is kept as it is.
constexpr size_t kMaxGlossaryTerms = 25;
constexpr uint64_t kReplayLeadMs = 300;
constexpr uint64_t kReplayTailMs = 500;
// 200 ms at 16 samples per millisecond.
constexpr size_t kMinFinishSamples = 3200;
constexpr float kPhoneSpeechLevel = 0.004f;
constexpr float kPhoneBaselineFloor = 0.008f;
constexpr int kPhoneFinishTokens = 192;
// Maps 16-bit samples to -1.0 up to just below 1.0: -32768 becomes exactly -1.0.
constexpr float kPcmScale = 32768.0f;

// Joins the call operators of several lambdas into one visitor, so std::visit picks the handler by
// command type. A command type that no handler accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string lowerCase(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which bytes of UTF-8 text can be where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string joined(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& t : terms) out += (out.empty() ? "" : ", ") + t;
  return out;
}

}  // namespace

// Applies the drained commands in order, so a later command sees the settings an earlier one left.
void VizaStreamingSession::handleIPCCommands(RunState& state) {
  for (const VizaIPCCommand& command : ipc_->drainCommands()) {
    std::visit(
        Overloaded{
            [&](const ipc::SetConfig& c) { applySetConfig(state, c); },
            [&](const ipc::SetGlossary& c) { applySetGlossary(c); },
            [&](const ipc::ReplayRange& c) {
              // Both ends saturate instead of wrapping: a start of 200 ms becomes 0, and an end
              // near the maximum becomes the maximum.
              const uint64_t start = c.startMs > kReplayLeadMs ? c.startMs - kReplayLeadMs : 0;
              const uint64_t end = c.endMs > std::numeric_limits<uint64_t>::max() - kReplayTailMs
                                       ? std::numeric_limits<uint64_t>::max()
                                       : c.endMs + kReplayTailMs;
              // The samples are taken now and moved into the job, so what it plays does not depend
              // on what the ring holds when the job runs.
              std::vector<float> samples = ringBuffer_.extractRange(start, end);
              submitJob([this, samples = std::move(samples)] {
                // False covers an empty range as well as an output that did not start, and both
                // give the same message. Nothing is sent once the session is gone.
                if (!replayer_.replay(samples) && !sessionGone_.load(std::memory_order_acquire)) {
                  emit_.emitMessage("status", "재생 가능한 60초 오디오 구간이 없습니다.");
                }
              });
            },
            [&](const ipc::ExportClip& c) { startClipExport(c); },
            [&](const ipc::WhisperReply& c) { startWhisperReply(c); },
            [&](const ipc::DizidAvarNow& c) { startScreenTermRead(c); },
            [&](const ipc::ContinuityAudio& c) { applyContinuityAudio(state, c); },
            [&](const ipc::ContinuityDisconnect&) { applyContinuityDisconnect(state); },
        },
        command);
  }
}

// Absent fields keep their current values. Source and pid changes are gathered first so that the
// channels are reconciled once per command.
void VizaStreamingSession::applySetConfig(RunState& state, const ipc::SetConfig& c) {
  bool channelsChanged = false;
  bool pidsChanged = false;
  // Only a source the channels know: any other would silently stop all capture.
  const bool knownSource =
      c.source && (*c.source == "mic" || *c.source == "system" || *c.source == "both");
  if (c.source && !c.source->empty() && !knownSource) {
    backendLog("set_config: unknown source ignored");
  }
  if (knownSource && *c.source != source_) {
    source_ = *c.source;
    channelsChanged = true;
  }
  // An absent list keeps the current pids, while an empty one clears them. The comparison below is
  // order-sensitive, so the same pids in another order count as a change.
  if (c.targetPids) {
    std::vector<int32_t> pids;
    for (const int64_t pid : *c.targetPids) {
      // A pid outside the platform's range names no process.
      if (pid >= 0 && pid <= std::numeric_limits<int32_t>::max()) {
        pids.push_back(static_cast<int32_t>(pid));
      }
    }
    if (pids != targetPids_) {
      targetPids_ = std::move(pids);
      channelsChanged = true;
      pidsChanged = true;
    }
  }
  if (c.lang && !c.lang->empty()) promptLanguage_ = parseAllowedLangs(*c.lang);
  if (c.targetLang && !c.targetLang->empty()) targetLang_ = lowerCase(*c.targetLang);
  if (c.localOnly) localOnly_ = *c.localOnly;
  if (c.modelTier && !c.modelTier->empty() && *c.modelTier != modelChoice_) {
    loadEngine(*c.modelTier, false);
  }
  if (channelsChanged) state.channels->reconcile(source_, targetPids_, pidsChanged);
  // Sent even when nothing changed or a source was ignored, since it reports the values in effect
  // rather than those asked for.
  emit_.emit({{"type", "config_applied"},
              {"source", source_},
              {"lang", promptLanguage_},
              {"target_lang", targetLang_},
              {"local_only", localOnly_},
              {"model_tier", modelChoice_},
              {"target_pids", targetPids_}});
}

void VizaStreamingSession::applySetGlossary(const ipc::SetGlossary& c) {
  std::vector<std::string> applied = c.terms;
  if (qwenEngine_) {
    applied = qwenEngine_->setGlossaryTerms(c.terms);
  } else if (applied.size() > kMaxGlossaryTerms) {
    applied.resize(kMaxGlossaryTerms);
  }
  backendLog("Glossary applied (" + std::to_string(applied.size()) + " terms): " + joined(applied));
  // The lock covers just the replacement of the list; the engine call and the logging are done
  // before it is taken.
  std::lock_guard<std::mutex> hold(glossaryLock_);
  currentGlossaryTerms_ = std::move(applied);
}

// Turns little-endian 16-bit samples into floats and queues them in whole blocks. The remainder
// waits in continuityPending for the next message or for the disconnect.
void VizaStreamingSession::applyContinuityAudio(RunState& state, const ipc::ContinuityAudio& c) {
  const std::optional<std::vector<uint8_t>> bytes = decodeBase64(c.pcmB64);
  // Undecodable input, or less than one whole sample, returns before a channel is added.
  if (!bytes || bytes->size() < 2) return;
  bool known = false;
  // This must run before addChannel, after which the phone would be listed; it limits the status
  // message to the audio that opens the channel.
  for (const AudioChannel& channel : state.channels->list()) {
    known = known || channel.state->label == kPhoneLabel;
  }
  const AudioChannel phone = state.channels->addChannel(kPhoneLabel);
  if (!known) emit_.emitMessage("status", "iPhone Continuity 오디오 수신 중");
  // A trailing odd byte is dropped. The low byte comes first: 0x00 0x80 forms 0x8000, which is
  // -32768 and so -1.0.
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    const auto sample = static_cast<int16_t>(static_cast<uint16_t>((*bytes)[i]) |
                                             static_cast<uint16_t>((*bytes)[i + 1]) << 8);
    state.continuityPending.push_back(static_cast<float>(sample) / kPcmScale);
  }
  constexpr size_t kBlock = ChannelStreamState::kBlockSamples;
  size_t taken = 0;
  // Counting what was taken allows one erase at the end instead of shifting the vector per block.
  // Two and a half blocks push two and leave half a block pending.
  while (state.continuityPending.size() - taken >= kBlock) {
    const auto from = state.continuityPending.begin() + static_cast<std::ptrdiff_t>(taken);
    phone.queue->push(AudioBlock(from, from + static_cast<std::ptrdiff_t>(kBlock)));
    taken += kBlock;
  }
  state.continuityPending.erase(
      state.continuityPending.begin(),
      state.continuityPending.begin() + static_cast<std::ptrdiff_t>(taken));
}

// Finishes the phone's last utterance: gathers the remaining audio, transcribes and commits it if
// it qualifies, and then removes the channel.
void VizaStreamingSession::applyContinuityDisconnect(RunState& state) {
  std::shared_ptr<ChannelStreamState> phone;
  std::shared_ptr<AudioBlockQueue> queue;
  for (const AudioChannel& channel : state.channels->list()) {
    if (channel.state->label == kPhoneLabel) {
      phone = channel.state;
      queue = channel.queue;
    }
  }
  if (!phone) {
    // Leftover samples are dropped so that they cannot begin the next connection's audio.
    state.continuityPending.clear();
    return;
  }
  ChannelStreamState& ch = *phone;
  // Queued blocks are older than the pending samples, so they are appended first to keep time
  // order. The ring gets the same audio as the accumulator, which the end time read below relies
  // on.
  while (std::optional<AudioBlock> block = queue->pop()) {
    ch.audioAccum.insert(ch.audioAccum.end(), block->begin(), block->end());
    ringBuffer_.append(*block);
  }
  if (!state.continuityPending.empty()) {
    ch.audioAccum.insert(ch.audioAccum.end(), state.continuityPending.begin(),
                         state.continuityPending.end());
    ringBuffer_.append(state.continuityPending);
    state.continuityPending.clear();
  }
  if (ch.audioAccum.size() < kMinFinishSamples) {
    if (!ch.lastEmittedPartial.empty()) emitClearingPartial(ch);
  } else {
    const float level = AudioDSP::speechBandRMS(ch.audioAccum);
    // Quiet audio is still transcribed when a partial text exists, so words already recognised are
    // not lost.
    if (level >= kPhoneSpeechLevel || !ch.lastPartialText.empty()) {
      std::string text;
      if (modelChoice_ == kBuiltinChoice || !qwenEngine_) {
        text = runAppleSpeechHelper(ch.audioAccum);
      } else {
        text =
            qwenEngine_
                ->transcribeWithTokens(ch.audioAccum, promptLanguage_, kPhoneFinishTokens, {}, {})
                .text;
      }
      // An empty final result falls back to the last partial text.
      if (text.empty()) text = ch.lastPartialText;
      // Appending nothing reads the ring's current end without adding audio.
      const uint64_t end = ringBuffer_.append(nullptr, 0).second;
      const uint64_t lengthMs = ch.audioAccum.size() / 16;
      // A start of 0 means none was recorded, so it is derived from the length: 48000 samples are
      // 3000 ms, and an end of 10000 gives 7000. A length beyond the end gives 0.
      const uint64_t start =
          ch.utteranceStartMs != 0 ? ch.utteranceStartMs : (end > lengthMs ? end - lengthMs : 0);
      // The baseline is the utterance's own level, raised to the floor when quieter: a level of
      // 0.005 is measured against 0.008. The null system state skips the echo comparison.
      commitSentence(ch, text, ch.audioAccum, start, end, level,
                     std::max(level, kPhoneBaselineFloor), nullptr);
    }
  }
  // The channel goes last, after its sentence is committed; later phone audio adds a new one and
  // announces it again.
  state.channels->removeChannels(kPhoneLabel);
  emit_.emitMessage("status", "iPhone Continuity 오디오 연결 종료");
}

}  // namespace viza
