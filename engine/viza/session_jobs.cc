// The commands whose work is slow run as jobs on the session's bounded pool: clip export, reply
// drafts and reading terms off the screen. Each job takes what it needs when the command is
// applied (a copy of the records, its own reference to the engine), so a later "set_config"
// that replaces or drops the engine cannot pull it away from a running job.
#include <utility>

#include "engine/viza/backend_log.h"
#include "engine/viza/viza_streaming_session.h"

namespace viza {
namespace {

constexpr size_t kScreenTermLimit = 20;
constexpr size_t kMaxGlossaryTerms = 25;

}  // namespace

void VizaStreamingSession::submitJob(std::function<void()> job) {
  if (!jobs_->submit(std::move(job))) backendLog("job not started: the session is stopping");
}

void VizaStreamingSession::startClipExport(const ipc::ExportClip& command) {
  ClipExportRequest request;
  request.seconds = clampClipSeconds(static_cast<double>(command.seconds));
  request.outDir = command.outDir;
  request.format = command.format;
  submitJob([this, records = ringUtterances(), engine = qwenEngine_,
             request = std::move(request)]() mutable {
    base::Result<ExportedClip> clip =
        services_->exportClip(records, ringBuffer_, std::move(engine), request);
    if (sessionGone_.load(std::memory_order_acquire)) return;
    if (clip) {
      emit_.emit({{"type", "clip_exported"}, {"path", clip->path}, {"format", clip->format}});
    } else {
      emit_.emitMessage("error", "클립 내보내기 실패: " + clip.error().message);
    }
  });
}

void VizaStreamingSession::startWhisperReply(const ipc::WhisperReply& command) {
  WhisperReplyRequest request;
  request.textKo = command.textKo;
  request.context = command.context;
  request.register_ = command.register_;
  request.targetLang = command.targetLang;
  request.glossary = glossaryTerms();
  request.localOnly = localOnly_;
  submitJob([this, request = std::move(request)] {
    const WhisperReplyDraft draft = services_->generateWhisperReply(request);
    if (sessionGone_.load(std::memory_order_acquire)) return;
    emit_.emit({{"type", "whisper_reply_result"},
                {"text", draft.text},
                {"ms", draft.ms},
                {"register", request.register_}});
  });
}

void VizaStreamingSession::startScreenTermRead(const ipc::DizidAvarNow& command) {
  submitJob([this, engine = qwenEngine_, enableOCR = command.enableOCR] {
    ScreenTerms read = services_->captureNow(enableOCR, kScreenTermLimit);
    std::vector<std::string> applied;
    if (engine) {
      applied = engine->setGlossaryTerms(read.terms);
    } else {
      applied = std::move(read.terms);
      if (applied.size() > kMaxGlossaryTerms) applied.resize(kMaxGlossaryTerms);
    }
    {
      std::lock_guard<std::mutex> hold(glossaryLock_);
      currentGlossaryTerms_ = applied;
    }
    if (sessionGone_.load(std::memory_order_acquire)) return;
    emit_.emit({{"type", "zadav_read_terms"}, {"terms", applied}, {"app", read.app}});
  });
}

}  // namespace viza
