/*
 * Stands in for the session's outside services with an implementation that does no work but keeps
 * the interface's promises. Calls that cannot fail return an empty or unchanged result and log the
 * reason once; clip export returns an error instead. The clip length clamp also lives here and is
 * applied before a request reaches an exporter.
 */
#include "engine/viza/session_services.h"

#include <cmath>
#include <mutex>

#include "engine/viza/backend_log.h"

namespace viza {
namespace {

class UnavailableSessionServices final : public SessionServices {
 public:
  std::string translateSync(const std::string&, const std::string&, bool) override {
    std::call_once(translation_, [] {
      backendLog("inline translation is not available in this build; lines stay untranslated");
    });
    return "";
  }
  std::vector<MarginaliaNote> extractDeterministic(const std::string&) override {
    std::call_once(notes_, [] {
      backendLog("term notes are not available in this build; lines carry no notes");
    });
    return {};
  }
  std::vector<MarginaliaNote> enrichIdiomMarginaliaIfAvailable(
      const std::string&, std::vector<MarginaliaNote> existing) override {
    // Handed back rather than dropped, so notes found earlier survive this step.
    return existing;
  }
  WhisperReplyDraft generateWhisperReply(const WhisperReplyRequest&) override {
    std::call_once(reply_, [] {
      backendLog("reply drafts are not available in this build; the reply stays empty");
    });
    return {};
  }
  ScreenTerms captureNow(bool, size_t) override {
    std::call_once(screen_, [] {
      backendLog("screen term reading is not available in this build; no terms were read");
    });
    return {};
  }
  base::Result<ExportedClip> exportClip(const std::vector<RingUtteranceRecord>&,
                                        const AudioRingBuffer60s&, std::shared_ptr<SessionEngine>,
                                        const ClipExportRequest& request) override {
    // Logged on each request, unlike the other calls, because each one answers a user command. The
    // error's message ends up in the session's "error" event.
    backendLog("clip export is not available in this build (" + std::to_string(request.seconds) +
               " s asked for)");
    return std::unexpected(base::Error{"ShortsClipExporter", kUnavailableCode,
                                       "이 빌드에는 클립 내보내기 기능이 없습니다."});
  }

 private:
  static constexpr int kUnavailableCode = -1;
  // One flag for each kind of call and per instance. call_once keeps the log to a single line even
  // when the worker thread and a job call together.
  std::once_flag translation_;
  std::once_flag notes_;
  std::once_flag reply_;
  std::once_flag screen_;
};

}  // namespace

int64_t clampClipSeconds(double requested) {
  // Has to come first: comparisons with NaN are false, so it would slip past both bounds and reach
  // the integer cast, which is undefined for it.
  if (std::isnan(requested)) return kDefaultClipSeconds;
  // Compared as doubles: the bounds are exact, and nothing outside them is ever converted.
  if (requested <= static_cast<double>(kMinClipSeconds)) return kMinClipSeconds;
  if (requested >= static_cast<double>(kMaxClipSeconds)) return kMaxClipSeconds;
  // Drops the fraction, so 12.9 gives 12. Infinities were already caught by the bounds.
  return static_cast<int64_t>(requested);
}

std::shared_ptr<SessionServices> unavailableSessionServices() {
  return std::make_shared<UnavailableSessionServices>();
}

}  // namespace viza
