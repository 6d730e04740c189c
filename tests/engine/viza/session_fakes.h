// Scripted stand-ins for the live session's engine, model store and captures, recording what
// the session asked of them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/viza/audio_capture_sources.h"
#include "engine/viza/session_engine.h"
#include "engine/viza/session_models.h"
#include "engine/viza/session_services.h"

namespace viza::testing {

// What the scripted engine was asked, and the hooks that shape its answers. It is held by shared
// pointer, so a test can still read it after the session has dropped the engine, and several
// engines can write to one log.
struct EngineLog {
  // ScriptedEngine does not add to this itself; the code that builds the engine has to.
  std::vector<std::string> builtFolders;
  std::vector<std::vector<std::string>> glossaries;  // per setGlossaryTerms call
  // The folder of each load request, including repeated and failed ones.
  std::vector<std::string> alignerLoads;
  std::vector<std::string> languages;  // per decode
  // When set, the text of each decode from its sample count and token budget.
  std::function<std::string(size_t samples, int maxNewTokens)> textFor;

  // Keeps the sample count instead of the audio, because the span passed in need not outlive the
  // call.
  struct SplitAsk {
    size_t samples;
    std::string text;
    double minSec;
    double maxSec;
  };
  // Filled on every call, also when splitFor is not set.
  std::vector<SplitAsk> splitAsks;
  // When set, the cut findWordAlignedSplit answers; else none.
  std::function<std::optional<engine::WordAlignedSplit>(const SplitAsk&)> splitFor;

  struct PhantomAsk {
    size_t samples;
    std::string text;
  };
  std::vector<PhantomAsk> phantomAsks;
  // When set, what filterPhantomTailWords answers; else the text unchanged.
  std::function<std::string(const PhantomAsk&)> phantomFor;

  // When set, runs inside every setGlossaryTerms call before it answers (it may block).
  std::function<void()> insideGlossary;
};

// An engine with predictable answers. Without textFor, a decode returns folder, sample count and
// token budget, such as "/m/lite:16000:64", so the text itself tells which engine decoded which
// audio.
class ScriptedEngine final : public SessionEngine {
 public:
  // alignerLoads is the outcome a later load will have, not the present state; the aligner starts
  // out unloaded either way.
  ScriptedEngine(std::string folder, bool alignerLoads, std::shared_ptr<EngineLog> log)
      : folder_(std::move(folder)), alignerLoads_(alignerLoads), log_(std::move(log)) {}
  const std::string& modelDir() const override { return folder_; }
  bool isForcedAlignerLoaded() const override { return alignerLoaded_; }
  bool ensureForcedAlignerLoaded(const std::string& faDir) override {
    // Logged before the outcome is set, and without a shortcut when already loaded, so a needless
    // second request is visible to the test.
    log_->alignerLoads.push_back(faDir);
    alignerLoaded_ = alignerLoads_;
    return alignerLoaded_;
  }
  // Keeps the non-empty terms, at most three (a cleaning of its own the session must respect).
  std::vector<std::string> setGlossaryTerms(const std::vector<std::string>& terms) override {
    // The hook runs before the call is logged, so while it blocks, the log does not yet show these
    // terms.
    if (log_->insideGlossary) log_->insideGlossary();
    log_->glossaries.push_back(terms);
    std::vector<std::string> kept;
    for (const std::string& t : terms) {
      // {"a", "", "b", "c", "d"} gives a, b and c. The log keeps the raw list, so a test can
      // compare what was sent with what was accepted.
      if (!t.empty() && kept.size() < 3) kept.push_back(t);
    }
    return kept;
  }
  // Id 99 is a lone continuation byte; every other id a letter.
  std::string decodeTokens(std::span<const int32_t> ids) const override {
    std::string text;
    // Id 99 yields U+FFFD, as a decoder would for a broken character, so a token run ending in 99
    // looks like one cut inside a character.
    for (const int32_t id : ids) text += id == 99 ? "\xEF\xBF\xBD" : "x";
    return text;
  }
  TranscribedText transcribeWithTokens(std::span<const float> samples, const std::string& language,
                                       int maxNewTokens, std::span<const int32_t> prefix,
                                       std::span<const int32_t> draft) override {
    log_->languages.push_back(language);
    TranscribedText out;
    out.text = log_->textFor ? log_->textFor(samples.size(), maxNewTokens)
                             : folder_ + ":" + std::to_string(samples.size()) + ":" +
                                   std::to_string(maxNewTokens);
    // The tokens are the forced ones followed by the draft, {1, 2} and {3} giving {1, 2, 3}. They
    // do not depend on the text, and a decode given neither returns none.
    out.tokens.assign(prefix.begin(), prefix.end());
    out.tokens.insert(out.tokens.end(), draft.begin(), draft.end());
    return out;
  }
  std::optional<engine::WordAlignedSplit> findWordAlignedSplit(std::span<const float> samples,
                                                               const std::string& text,
                                                               double minSec,
                                                               double maxSec) override {
    // The request is stored first and the hook then gets the stored entry, so the log and the hook
    // see the same values.
    log_->splitAsks.push_back({samples.size(), text, minSec, maxSec});
    if (!log_->splitFor) return std::nullopt;
    return log_->splitFor(log_->splitAsks.back());
  }
  std::string filterPhantomTailWords(std::span<const float> samples,
                                     const std::string& text) override {
    log_->phantomAsks.push_back({samples.size(), text});
    return log_->phantomFor ? log_->phantomFor(log_->phantomAsks.back()) : text;
  }

 private:
  std::string folder_;
  bool alignerLoads_;
  bool alignerLoaded_ = false;
  std::shared_ptr<EngineLog> log_;
};

// Folders and downloads by model id; resolve maps a choice to its model id.
struct ScriptedStore {
  std::map<std::string, std::string> folders;       // model id -> complete folder
  std::map<std::string, std::string> downloadable;  // model id -> folder a download makes
  std::vector<std::string> resolved;                // choices looked up
  std::vector<std::string> downloads;               // model ids downloaded
  // Several choices can share one model: "lite" is another spelling of korv-omega-lite, and
  // korv-omega-fa uses the korv-omega folder with the aligner flag set.
  std::map<std::string, std::string> choiceModel = {{"korv-omega-lite", "korv-omega-lite"},
                                                    {"lite", "korv-omega-lite"},
                                                    {"korv-omega", "korv-omega"},
                                                    {"korv-omega-fa", "korv-omega"},
                                                    {"zor-u6", "korv-omega-zor-u6"}};

  // The callbacks hold a pointer to this object, so it must stay in place for as long as the
  // returned store is used. In return, later changes to the maps take effect at once.
  SessionModelStore store() {
    SessionModelStore s;
    s.resolveASRModelDir = [this](std::string_view choice) {
      // Noted before the lookup, so choices that are not in the table are listed as well.
      resolved.emplace_back(choice);
      engine::ModelRegistry::ResolvedModel r;
      const auto model = choiceModel.find(std::string(choice));
      // An unknown choice falls back to korv-omega-lite. The dir field is filled just when that
      // model has a folder; otherwise it keeps its default.
      r.canonicalTier = model != choiceModel.end() ? model->second : "korv-omega-lite";
      r.useFA = choice == "korv-omega-fa";
      if (const auto f = folders.find(r.canonicalTier); f != folders.end()) r.dir = f->second;
      return r;
    };
    // Takes a model id, not a choice: "lite" finds nothing here unless folders has that very key.
    // These lookups are not recorded.
    s.modelDir = [this](std::string_view id) -> std::optional<std::string> {
      if (const auto f = folders.find(std::string(id)); f != folders.end()) return f->second;
      return std::nullopt;
    };
    s.downloadModel =
        [this](std::string_view id,
               const engine::ModelRegistry::EventSink& emit) -> base::Result<std::string> {
      downloads.emplace_back(id);
      // One finished progress event is sent before the outcome is known, so a download that fails
      // has reported progress too.
      emit({{"type", "download"}, {"got", 1}, {"total", 1}});
      const auto made = downloadable.find(std::string(id));
      if (made == downloadable.end()) {
        return std::unexpected(base::Error{"ModelRegistry", -11, "no server"});
      }
      // From here on the lookups above find the model, as they would after a real download.
      folders[std::string(id)] = made->second;
      return made->second;
    };
    s.listModels = [] { return nlohmann::json::array({{{"id", "apple-ane"}}}); };
    s.kernelLibrary = [] { return std::optional<std::string>("/kernels.list"); };
    return s;
  }
};

// Counts and queues shared by the captures of one script. They live apart from the capture
// objects, so they can be read after those are destroyed.
struct CaptureLog {
  int micStarts = 0;
  int micStops = 0;
  int sysStarts = 0;
  int sysStops = 0;
  // One entry per system capture made, at the same index as its queue in sysQueues. Both are
  // filled on creation, before any start.
  std::vector<std::vector<int32_t>> sysPids;
  std::vector<std::shared_ptr<AudioBlockQueue>> sysQueues;
  // Set by a successful microphone start, so a test can push more blocks into the queue the
  // session reads.
  std::shared_ptr<AudioBlockQueue> micQueue;
};

// Makes the microphone and system captures and decides how they behave. They keep a reference to
// this object and read its fields when started, so it must outlive them, and a test can change the
// script between two starts.
struct ScriptedCapture {
  std::optional<std::string> micFailure;         // the start's error message
  std::optional<std::string> tool = "/opt/tap";  // what findTapBinary gives
  size_t micBlocksAtStart = 0;                   // pushed by the microphone's start
  size_t sysBlocksAtStart = 0;
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();

  class Mic final : public MicCapture {
   public:
    Mic(ScriptedCapture& script, std::shared_ptr<AudioBlockQueue> queue)
        : script_(script), queue_(std::move(queue)) {}
    base::Result<std::string> start() override {
      // Counted before the failure check, so failed attempts are included.
      ++script_.log->micStarts;
      if (script_.micFailure) {
        return std::unexpected(base::Error{"MicRecorder", -1, *script_.micFailure});
      }
      script_.log->micQueue = queue_;
      // Pushed inside start itself, so the blocks are waiting when it returns. The level 0.25 here
      // and -0.5 for system audio let a test tell the two sources apart.
      for (size_t i = 0; i < script_.micBlocksAtStart; ++i) queue_->push(AudioBlock(4000, 0.25f));
      return std::string("기본 마이크 (48000Hz)");
    }
    // Counts every call, even a repeated one, unlike the system capture below.
    void stop() override { ++script_.log->micStops; }

   private:
    ScriptedCapture& script_;
    std::shared_ptr<AudioBlockQueue> queue_;
  };

  class Sys final : public SystemCapture {
   public:
    Sys(ScriptedCapture& script, std::shared_ptr<AudioBlockQueue> queue)
        : script_(script), queue_(std::move(queue)) {}
    void start() override {
      ++script_.log->sysStarts;
      for (size_t i = 0; i < script_.sysBlocksAtStart; ++i) queue_->push(AudioBlock(4000, -0.5f));
    }
    void stop() override {
      // Stopping the same capture twice counts once, so sysStops is the number of captures
      // stopped, not of calls.
      if (!stopped_) ++script_.log->sysStops;
      stopped_ = true;
    }
    // This capture does not end by itself; it reports finished after stop and not before.
    bool finished() const override { return stopped_; }

   private:
    ScriptedCapture& script_;
    std::shared_ptr<AudioBlockQueue> queue_;
    bool stopped_ = false;
  };

  CaptureFactory factory() {
    CaptureFactory f;
    f.makeMic = [this](std::shared_ptr<AudioBlockQueue> q) -> std::unique_ptr<MicCapture> {
      return std::make_unique<Mic>(*this, std::move(q));
    };
    // Reads the field at each call; a test that clears it acts out a machine without the tool.
    f.findTapBinary = [this] { return tool; };
    f.makeSystem = [this](const std::string&, std::shared_ptr<AudioBlockQueue> q,
                          const std::vector<int32_t>& pids) -> std::unique_ptr<SystemCapture> {
      log->sysPids.push_back(pids);
      // The queue is copied into the log first because the next line moves it into the capture.
      log->sysQueues.push_back(q);
      return std::make_unique<Sys>(*this, std::move(q));
    };
    return f;
  }
};

// Services that answer what the test scripts, and record what the session asked; unscripted
// calls answer like a build without the service.
struct ScriptedServices final : SessionServices {
  // The fallback that answers when no hook is set. Translations, idiom notes and whisper replies
  // have no hook and always go to it.
  std::shared_ptr<SessionServices> none = unavailableSessionServices();
  std::function<std::vector<MarginaliaNote>(const std::string&)> notesFor;
  std::function<ScreenTerms(bool enableOCR, size_t maxTerms)> screenFor;
  std::function<base::Result<ExportedClip>(std::shared_ptr<SessionEngine>,
                                           const ClipExportRequest&)>
      exportFor;
  std::mutex lock;
  std::vector<ClipExportRequest> exports;    // guarded by lock
  std::vector<WhisperReplyRequest> replies;  // guarded by lock
  std::vector<std::string> translated;       // guarded by lock

  std::string translateSync(const std::string& text, const std::string& target,
                            bool localOnly) override {
    std::lock_guard<std::mutex> hold(lock);
    // Only the text is kept; the target and the local-only flag are passed on but not recorded.
    translated.push_back(text);
    return none->translateSync(text, target, localOnly);
  }
  std::vector<MarginaliaNote> extractDeterministic(const std::string& text) override {
    return notesFor ? notesFor(text) : none->extractDeterministic(text);
  }
  std::vector<MarginaliaNote> enrichIdiomMarginaliaIfAvailable(
      const std::string& text, std::vector<MarginaliaNote> existing) override {
    return none->enrichIdiomMarginaliaIfAvailable(text, std::move(existing));
  }
  WhisperReplyDraft generateWhisperReply(const WhisperReplyRequest& request) override {
    {
      // The inner block ends before the fallback is called, so the lock is held just for the
      // recording.
      std::lock_guard<std::mutex> hold(lock);
      replies.push_back(request);
    }
    return none->generateWhisperReply(request);
  }
  ScreenTerms captureNow(bool enableOCR, size_t maxTerms) override {
    return screenFor ? screenFor(enableOCR, maxTerms) : none->captureNow(enableOCR, maxTerms);
  }
  base::Result<ExportedClip> exportClip(const std::vector<RingUtteranceRecord>& utterances,
                                        const AudioRingBuffer60s& ring,
                                        std::shared_ptr<SessionEngine> engine,
                                        const ClipExportRequest& request) override {
    {
      // The lock is released before exportFor runs. A hook may therefore block, or take the lock
      // to look at exports, without a deadlock, as std::mutex cannot be locked twice by one
      // thread.
      std::lock_guard<std::mutex> hold(lock);
      exports.push_back(request);
    }
    // The hook gets the engine and the request, but not the utterances or the ring buffer.
    if (exportFor) return exportFor(std::move(engine), request);
    return none->exportClip(utterances, ring, std::move(engine), request);
  }
};

// Time that moves only by the session's own sleeps; each sleep is recorded and may run a step.
class SleepRecordingClock final : public base::Clock {
 public:
  TimePoint now() const override { return TimePoint(elapsed_); }
  // Wall time stands still at the clock's epoch, even while now() moves on.
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  // Returns without waiting. Sleeps of 50 ms and 100 ms leave now() at 150 ms after its zero
  // start, so timeouts in the session pass at once.
  void sleep_for(Duration d) override {
    sleeps.push_back(d);
    elapsed_ += d;
    // Runs after the sleep is recorded and the time moved, so the step sees the clock as it stands
    // when the session wakes. It is the place for a test to push audio or ask for a stop between
    // two polls.
    if (onSleep) onSleep();
  }
  std::vector<Duration> sleeps;
  std::function<void()> onSleep;

 private:
  Duration elapsed_{0};
};

}  // namespace viza::testing
