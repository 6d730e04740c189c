// What the live session asks of the services around it: inline translation, notes on terms,
// reply drafts, terms read from the screen and short-clip export. The session reaches them only
// through this interface, so a build without one of them still runs and says so in the log.
// Thread-safety: implementations may be called from the worker thread and from the session's
// jobs at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/viza/audio_ring_buffer.h"
#include "engine/viza/session_engine.h"
#include "engine/viza/utterance_records.h"

namespace viza {

// One note on a term of a line: keys "term", "note", "kind" of the events.
struct MarginaliaNote {
  std::string term;
  std::string note;
  std::string kind;
  bool operator==(const MarginaliaNote&) const = default;
};

struct WhisperReplyRequest {
  std::string textKo;
  std::vector<std::string> context;
  std::string register_;
  std::string targetLang;
  std::vector<std::string> glossary;  // the session's terms when the command arrived
  bool localOnly = false;
};

struct WhisperReplyDraft {
  std::string text;  // possibly empty
  uint32_t ms = 0;   // time the draft took
};

struct ScreenTerms {
  std::vector<std::string> terms;  // empty when nothing could be read
  std::string app;
};

struct ClipExportRequest {
  int64_t seconds = 30;  // always within [kMinClipSeconds, kMaxClipSeconds]
  std::string outDir;    // empty: the user's desktop folder
  std::string format;    // "srt", else ASS
};

struct ExportedClip {
  std::string path;
  std::string format;
};

inline constexpr int64_t kMinClipSeconds = 5;
inline constexpr int64_t kMaxClipSeconds = 60;
inline constexpr int64_t kDefaultClipSeconds = 30;

// The requested clip length within [5, 60] s; NaN counts as not given (30 s). Never converts an
// out-of-range value to an integer, so any later sample or millisecond count stays small.
int64_t clampClipSeconds(double requested);

class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // The translation of `text` into `targetLang`, empty when there is none. Never fails.
  virtual std::string translateSync(const std::string& text, const std::string& targetLang,
                                    bool localOnly) = 0;
  // Notes on currencies, units and times found in `text`; empty when none.
  virtual std::vector<MarginaliaNote> extractDeterministic(const std::string& text) = 0;
  // `existing`, possibly with one idiom note added.
  virtual std::vector<MarginaliaNote> enrichIdiomMarginaliaIfAvailable(
      const std::string& text, std::vector<MarginaliaNote> existing) = 0;
  // Blocks the caller; never fails (an empty text when no draft could be made).
  virtual WhisperReplyDraft generateWhisperReply(const WhisperReplyRequest& request) = 0;
  // At most `maxTerms` terms of the frontmost window and its application's name.
  virtual ScreenTerms captureNow(bool enableOCR, size_t maxTerms) = 0;
  // Writes a subtitle file for the last `request.seconds` of the ring. `engine` may be null;
  // the callee keeps the reference it was given for as long as it runs. Fails with a
  // description fit for the user.
  virtual base::Result<ExportedClip> exportClip(const std::vector<RingUtteranceRecord>& utterances,
                                                const AudioRingBuffer60s& ring,
                                                std::shared_ptr<SessionEngine> engine,
                                                const ClipExportRequest& request) = 0;
};

// The services of this build: none of them is here yet. Each call adds nothing (no translation,
// no notes, an empty draft, no screen terms, an export that fails with a description) and the
// first call of each kind says so through backendLog.
std::shared_ptr<SessionServices> unavailableSessionServices();

}  // namespace viza
