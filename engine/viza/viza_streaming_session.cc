/*
 * Readies a recognition engine for the chosen model, then runs passes over the audio channels
 * until the event writer is broken or its reader is gone. Loading comes first, because a failed
 * load ends run() before commands are read or capture begins. Decoding goes to the loaded engine,
 * or to the system dictation helper when the built-in choice is set or no engine is held. Glossary
 * terms and finished lines are handed out as copies taken under their own locks, since jobs on the
 * session's pool run beside the worker thread.
 */
#include "engine/viza/viza_streaming_session.h"

#include <utility>

#include "engine/viza/apple_speech_helper.h"
#include "engine/viza/backend_log.h"
#include "engine/viza/session_run_state.h"

namespace viza {
namespace {

constexpr const char* kLiteChoices[] = {"lite", "korv-omega-lite"};
constexpr const char* kLiteModel = "korv-omega-lite";
constexpr const char* kFullModel = "korv-omega";
constexpr const char* kAlignerModel = "fa";

// The model a missing folder is downloaded for: the light model only when asked for by name.
const char* downloadModelFor(const std::string& choice) {
  for (const char* lite : kLiteChoices) {
    if (choice == lite) return kLiteModel;
  }
  return kFullModel;
}

}  // namespace

SessionDeps deviceSessionDeps() {
  return {onDeviceEngineFactory(), registryModelStore(), deviceCaptureFactory(),
          unavailableSessionServices()};
}

// setup.emitter must not be null, as it is dereferenced here; a null clock or null services fall
// back to defaults. Members are initialised in the order the class declares them, so deps_ is
// already filled when services_ reads it. Moving either declaration would break that.
VizaStreamingSession::VizaStreamingSession(LiveSessionSetup setup, SessionDeps deps)
    : source_(std::move(setup.source)),
      modelChoice_(std::move(setup.engineChoice)),
      promptLanguage_(std::move(setup.promptLanguage)),
      targetLang_(std::move(setup.targetLang)),
      localOnly_(setup.localOnly),
      targetPids_(std::move(setup.targetPids)),
      outPath_(std::move(setup.transcriptPath)),
      emit_(*setup.emitter),
      useInt8KV_(setup.kvInt8),
      appleSpeechBin_(std::move(setup.systemDictationPath)),
      ipc_(std::move(setup.commands)),
      deps_(std::move(deps)),
      termination_(setup.termination),
      clock_(setup.clock != nullptr ? *setup.clock : base::SystemClock::instance()),
      services_(deps_.services ? deps_.services : unavailableSessionServices()),
      jobs_(std::make_unique<base::JobPool>("viza-jobs", kJobThreads, kJobQueue)) {}

VizaStreamingSession::~VizaStreamingSession() {
  // Jobs still queued or running finish when the pool goes (first, being the last member), but
  // report nothing to a session that is gone.
  sessionGone_.store(true, std::memory_order_release);
}

bool VizaStreamingSession::loadEngine(const std::string& choice, bool allowDownload) {
  modelChoice_ = choice;
  if (choice == kBuiltinChoice) {  // exact: no case folding here, unlike the registry
    // Drops only the session's own reference. A job that was handed the engine keeps it alive
    // until the job lets go.
    qwenEngine_.reset();
    hasFA_ = false;
    return true;
  }

  const engine::ModelRegistry::ResolvedModel resolved = deps_.models.resolveASRModelDir(choice);
  std::optional<std::string> modelDir = resolved.dir;
  const engine::ModelRegistry::EventSink forward = [this](const nlohmann::json& event) {
    emit_.emit(event);
  };
  // A failed download is only logged here: modelDir stays empty, and the check further down
  // reports the error and returns false. With downloads not allowed, a missing folder takes that
  // same path.
  if (!modelDir && allowDownload) {
    emit_.emitMessage("status", "음성 인식 준비 중…");
    base::Result<std::string> downloaded =
        deps_.models.downloadModel(downloadModelFor(choice), forward);
    if (downloaded) {
      modelDir = *downloaded;
    } else {
      backendLog("model download failed: " + downloaded.error().describe());
    }
  }

  // The aligner is used whenever its folder exists; useFA only decides whether to fetch it.
  std::optional<std::string> alignerDir = deps_.models.modelDir(kAlignerModel);
  if (resolved.useFA && !alignerDir && allowDownload) {
    emit_.emitMessage("status", "'문장 맞추기' 보정팩을 내려받는 중…");
    base::Result<std::string> downloaded = deps_.models.downloadModel(kAlignerModel, forward);
    if (downloaded) {
      alignerDir = *downloaded;
    } else {
      // Not fatal: the session goes on without an aligner, and a newly built engine then leaves
      // hasFA_ false.
      backendLog("aligner download failed: " + downloaded.error().describe());
    }
  }

  if (!modelDir) {
    emit_.emitMessage("error", "모델 폴더를 찾을 수 없습니다.");
    return false;
  }

  // Choices that resolve to the same folder share one loaded engine, so switching between them
  // skips the rebuild. An aligner folder that has turned up since is still loaded into it.
  if (qwenEngine_ && qwenEngine_->modelDir() == *modelDir) {
    if (alignerDir && !qwenEngine_->isForcedAlignerLoaded()) {
      qwenEngine_->ensureForcedAlignerLoaded(*alignerDir);
      hasFA_ = qwenEngine_->isForcedAlignerLoaded();
    }
    return true;
  }

  base::Result<std::shared_ptr<SessionEngine>> built =
      deps_.engineFactory(*modelDir, deps_.models.kernelLibrary(), useInt8KV_);
  if (!built) {
    backendLog("engine load failed: " + built.error().describe());
    emit_.emitMessage("error", "Metal 엔진 로드 실패: " + built.error().message);
    return false;
  }
  // The new engine is prepared in a local and becomes the session's only at the end. A build that
  // failed above has therefore left the previous engine in place, and during a successful switch
  // both exist for a while.
  std::shared_ptr<SessionEngine> fresh = std::move(*built);
  if (alignerDir) {
    fresh->ensureForcedAlignerLoaded(*alignerDir);
    hasFA_ = fresh->isForcedAlignerLoaded();
  } else {
    hasFA_ = false;
  }
  // applyGlossaryTerms reaches only the engine current at the time, so a new one is given the kept
  // terms before it takes over.
  if (const std::vector<std::string> terms = glossaryTerms(); !terms.empty()) {
    fresh->setGlossaryTerms(terms);
  }
  qwenEngine_ = std::move(fresh);
  return true;
}

TranscribedText VizaStreamingSession::transcribeAudio(
    std::span<const float> samples16k, int maxNewTokens, std::span<const int32_t> prefixTokens,
    std::optional<std::span<const int32_t>> draftTokens) {
  if (modelChoice_ != kBuiltinChoice && qwenEngine_) {
    return qwenEngine_->transcribeWithTokens(samples16k, promptLanguage_, maxNewTokens,
                                             prefixTokens,
                                             draftTokens.value_or(std::span<const int32_t>{}));
  }
  // The token limit, prefix and draft play no part on this path, and the empty token list leaves
  // the caller nothing to build a later prefix from.
  return {runAppleSpeechHelper(samples16k), {}};
}

std::string VizaStreamingSession::runAppleSpeechHelper(std::span<const float> samples16k) {
  // Without a helper path the result is an empty text, not an error.
  if (!appleSpeechBin_) return "";
  return viza::runAppleSpeechHelper(*appleSpeechBin_, samples16k, promptLanguage_);
}

PrefixAndDraft VizaStreamingSession::splitPrefixAndDraft(const ChannelStreamState& state) const {
  TokenTextDecoder decode;
  if (qwenEngine_) {
    // Captures the shared pointer by value, so the decoder holds the engine itself and does not
    // depend on the session's member.
    decode = [engine = qwenEngine_](std::span<const int32_t> ids) {
      return engine->decodeTokens(ids);
    };
  }
  return splitPrefixAndDraftTokens(state.lastPartialTokens, state.chunkId, decode);
}

void VizaStreamingSession::applyGlossaryTerms(std::vector<std::string> terms) {
  // The engine must get the terms before the list is moved into the member below. The lock covers
  // only the kept list, not the call into the engine.
  if (qwenEngine_) qwenEngine_->setGlossaryTerms(terms);
  std::lock_guard<std::mutex> hold(glossaryLock_);
  currentGlossaryTerms_ = std::move(terms);
}

bool VizaStreamingSession::writerEnded() {
  // An idle session writes nothing, so a reader that went away is looked for as well.
  return emit_.isBroken() || emit_.readerGone();
}

std::vector<std::string> VizaStreamingSession::glossaryTerms() const {
  std::lock_guard<std::mutex> hold(glossaryLock_);
  return currentGlossaryTerms_;
}

std::vector<RingUtteranceRecord> VizaStreamingSession::ringUtterances() const {
  std::lock_guard<std::mutex> hold(historyLock_);
  return ringUtterances_;
}

int32_t VizaStreamingSession::run() {
  backendLog("live session starting with source " + source_ + " (engine choice " + modelChoice_ +
             ")");
  // Nothing has been started yet, so this early return has no capture or replay to stop.
  if (!loadEngine(modelChoice_, true)) return kLoadFailedStatus;
  ipc_->startReadingStdin();
  emit_.emit({{"type", "models"}, {"items", deps_.models.listModels()}, {"current", modelChoice_}});
  emit_.emitMessage("status", outPath_.empty() ? std::string("자동 기록 저장 꺼짐 (파일 미저장)")
                                               : "저장 파일: " + outPath_);

  // The channels are shared because the stop handler armed below keeps its own reference to them,
  // which may outlive this state.
  RunState state(std::make_shared<AudioChannels>(deps_.capture, emit_, clock_));
  state.channels->reconcile(source_, targetPids_, false);
  if (termination_ != nullptr) {
    // Armed before "listening" is said, so that a stop sent on seeing it always takes the
    // orderly path. Holds the channels, not the session: the handler may run while run()
    // unwinds.
    termination_->arm([channels = state.channels] { channels->stopCapture(); });
  }
  emit_.emitMessage("status", "듣는 중…");

  while (!writerEnded()) {
    passes_.fetch_add(1, std::memory_order_relaxed);
    // Sleeps only after a pass that took no audio block, so a backlog is worked off without
    // pauses. An idle session looks for new blocks about every 15 ms.
    if (!tick(state)) clock_.sleep_for(kIdleSleep);
  }

  // Reached only once the writer has ended; a stop by signal goes through the armed handler
  // instead.
  replayer_.stop();
  state.channels->stopCapture();
  return 0;
}

}  // namespace viza
