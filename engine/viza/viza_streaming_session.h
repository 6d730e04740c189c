// The live session: loads the recognition engine, starts the audio channels that the capture
// source asks for, and runs passes over them until the event writer breaks; SIGTERM, SIGINT and
// the parent's exit stop capture and end the process from the termination watch.
// Thread rule: run() and every other member run on the backend worker thread; the stop handler
// touches only the captures, which guard themselves. Jobs that commands start run on the
// session's pool and touch only objects that guard themselves (the emitter, the ring, the
// replayer, the glossary list, the services) and the engine reference they were handed; the
// destructor lets them finish and silences them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/job_pool.h"
#include "engine/viza/audio_capture_sources.h"
#include "engine/viza/audio_channels.h"
#include "engine/viza/audio_ring_buffer.h"
#include "engine/viza/echo_gate.h"
#include "engine/viza/emitter.h"
#include "engine/viza/ipc_command.h"
#include "engine/viza/live_session.h"
#include "engine/viza/prefix_draft_tokens.h"
#include "engine/viza/private_audio_replayer.h"
#include "engine/viza/session_engine.h"
#include "engine/viza/session_models.h"
#include "engine/viza/session_services.h"
#include "engine/viza/utterance_records.h"

namespace viza {

// What the session builds its engine from, finds its models with and captures audio through.
struct SessionDeps {
  SessionEngineFactory engineFactory;
  SessionModelStore models;
  CaptureFactory capture;
  std::shared_ptr<SessionServices> services;  // null: unavailableSessionServices()
};
// The on-device engine, the model registry, the microphone and loopback_capture, and the
// services of this build.
SessionDeps deviceSessionDeps();

class VizaStreamingSession final : public LiveSession {
 public:
  static constexpr const char* kBuiltinChoice = "apple-ane";
  static constexpr std::chrono::milliseconds kIdleSleep{15};
  static constexpr int32_t kLoadFailedStatus = 1;
  static constexpr size_t kJobThreads = 2;
  static constexpr size_t kJobQueue = 16;

  VizaStreamingSession(LiveSessionSetup setup, SessionDeps deps);
  ~VizaStreamingSession() override;

  // Start-up, the pass loop and the stop after it: 1 when the engine cannot be loaded, 0 when
  // the event writer broke. A stop by signal or parent exit ends the process instead.
  int32_t run() override;

  // Makes `choice` the engine choice and readies an engine for it, downloading a missing model
  // folder (and, for choices that use it, the aligner) when allowed. True when the session can
  // decode with the choice afterwards; on false the previous engine stays.
  bool loadEngine(const std::string& choice, bool allowDownload);

  // The engine's decode of `samples16k`, or the system_dictation text (no tokens) for
  // "apple-ane" and without an engine.
  TranscribedText transcribeAudio(std::span<const float> samples16k, int maxNewTokens,
                                  std::span<const int32_t> prefixTokens,
                                  std::optional<std::span<const int32_t>> draftTokens);
  std::string runAppleSpeechHelper(std::span<const float> samples16k);
  // The forced and draft tokens of the channel's next decode, cut where the engine's text of
  // the forced part ends on a whole character (any cut without an engine).
  PrefixAndDraft splitPrefixAndDraft(const ChannelStreamState& state) const;

  // Keeps `terms` for every engine built later and gives them to the current one.
  void applyGlossaryTerms(std::vector<std::string> terms);

  const std::string& modelChoice() const { return modelChoice_; }
  const std::shared_ptr<SessionEngine>& engine() const { return qwenEngine_; }
  bool hasFA() const { return hasFA_; }
  const std::optional<std::string>& appleSpeechBin() const { return appleSpeechBin_; }
  AudioRingBuffer60s& ringBuffer() { return ringBuffer_; }
  // Finished lines of the last 70 s of audio (a copy, taken under the history lock).
  std::vector<RingUtteranceRecord> ringUtterances() const;
  std::vector<std::string> glossaryTerms() const;
  static constexpr uint64_t kRecordKeepMs = 70000;
  // Passes of the loop so far.
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  struct RunState;
  // One pass over the channels; true when it took an audio block.
  bool tick(RunState& state);
  void processBlock(RunState& state, const AudioChannel& channel, AudioBlock block, double now);
  void endUtterance(RunState& state, ChannelStreamState& ch, const AudioBlock& block,
                    uint64_t ringEnd, float median);
  void forcedSplit(RunState& state, ChannelStreamState& ch, uint64_t ringEnd, float median);
  // The cut at a word boundary that the aligner finds in `full`; false when there is none.
  bool wordAlignedSplit(ChannelStreamState& ch, const std::string& full, float median,
                        const ChannelStreamState* sys);
  // Drops trailing words the aligner judges invented over the utterance's quiet end.
  std::string withoutPhantomTail(const ChannelStreamState& ch, std::string text);
  void carryOver(ChannelStreamState& ch, std::vector<float> tail, uint64_t splitMs,
                 const std::string& rest);
  void partialDecode(ChannelStreamState& ch);
  void emitClearingPartial(const ChannelStreamState& ch);
  ChannelStreamState* systemState(RunState& state);
  void commitSentence(ChannelStreamState& ch, const std::string& rawText,
                      std::span<const float> uttSamples, uint64_t uttStartMs, uint64_t uttEndMs,
                      float uttRms, float baselineRms, const ChannelStreamState* sysState);
  std::string translate(const std::string& text);
  void handleIPCCommands(RunState& state);
  void applySetConfig(RunState& state, const ipc::SetConfig& command);
  void applySetGlossary(const ipc::SetGlossary& command);
  void applyContinuityAudio(RunState& state, const ipc::ContinuityAudio& command);
  void applyContinuityDisconnect(RunState& state);
  void startClipExport(const ipc::ExportClip& command);
  void startWhisperReply(const ipc::WhisperReply& command);
  void startScreenTermRead(const ipc::DizidAvarNow& command);
  // Queues a command's job; it runs while the session lives, and sends nothing once the
  // session is being destroyed.
  void submitJob(std::function<void()> job);
  // Notes for a line; `enrich` also asks for an idiom note when there are few.
  nlohmann::json notesFor(const std::string& text, bool enrich);
  double nowSec() const;
  bool writerEnded();

  // Stored properties.
  std::string source_;
  std::string modelChoice_;
  std::string promptLanguage_;
  std::string targetLang_;
  bool localOnly_;
  std::vector<int32_t> targetPids_;
  const std::string outPath_;
  Emitter& emit_;
  const bool useInt8KV_;
  std::shared_ptr<SessionEngine> qwenEngine_;
  bool hasFA_ = false;
  const std::optional<std::string> appleSpeechBin_;
  AudioRingBuffer60s ringBuffer_;
  PrivateAudioReplayer replayer_;
  std::shared_ptr<VizaIPCController> ipc_;
  mutable std::mutex glossaryLock_;
  std::vector<std::string> currentGlossaryTerms_;  // guarded by glossaryLock_
  mutable std::mutex historyLock_;
  std::vector<RingUtteranceRecord> ringUtterances_;  // guarded by historyLock_

  SessionDeps deps_;
  TerminationWatch* termination_;
  base::Clock& clock_;
  std::atomic<uint64_t> passes_{0};
  std::shared_ptr<SessionServices> services_;
  std::atomic<bool> sessionGone_{false};  // set first thing in the destructor; read by jobs
  // Jobs started by commands; last, so that it finishes them before anything they use goes.
  std::unique_ptr<base::JobPool> jobs_;
};

}  // namespace viza
