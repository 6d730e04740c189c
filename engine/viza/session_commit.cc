// Finishing one utterance of a channel: the "text" event, the kept record and the transcript
// line.
#include <algorithm>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/backend_log.h"
#include "engine/viza/transcript_file.h"
#include "engine/viza/viza_streaming_session.h"
#include "engine/viza/word_times.h"

namespace viza {
namespace {

constexpr double kEchoLookbackSec = 18.0;
constexpr size_t kRecentTexts = 12;
constexpr uint64_t kMaxPauseMs = 60000;
constexpr uint64_t kMinRecordMs = 100;
constexpr size_t kNotesBeforeIdiom = 3;  // an idiom note is only sought below four notes

// The comparison is case-sensitive; applySetConfig lower-cases the language before storing it.
bool translationOff(const std::string& targetLang) {
  return targetLang.empty() || targetLang == "none" || targetLang == "off";
}

}  // namespace

std::string VizaStreamingSession::translate(const std::string& text) {
  if (translationOff(targetLang_) || text.empty()) return "";
  return services_->translateSync(text, targetLang_, localOnly_);
}

// Takes the deterministic notes first and passes them on for enrichment when there are at most
// three; the returned list replaces them.
nlohmann::json VizaStreamingSession::notesFor(const std::string& text, bool enrich) {
  std::vector<MarginaliaNote> notes = services_->extractDeterministic(text);
  if (enrich && notes.size() <= kNotesBeforeIdiom) {
    notes = services_->enrichIdiomMarginaliaIfAvailable(text, std::move(notes));
  }
  // An explicit array makes an empty result serialise as [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const MarginaliaNote& n : notes) {
    list.push_back({{"term", n.term}, {"note", n.note}, {"kind", n.kind}});
  }
  return list;
}

// Runs the rejecting checks first, so a dropped sentence leaves the channel's state untouched.
// What passes is stored on the channel, translated and annotated, recorded in the history, and
// then sent and written out.
void VizaStreamingSession::commitSentence(ChannelStreamState& ch, const std::string& rawText,
                                          std::span<const float> uttSamples, uint64_t uttStartMs,
                                          uint64_t uttEndMs, float uttRms, float baselineRms,
                                          const ChannelStreamState* sysState) {
  const std::optional<std::string> cleaned = AudioDSP::cleanHallucinations(rawText, uttRms);
  if (!cleaned || cleaned->empty()) return;
  const double now = nowSec();
  // With both sources captured, the microphone can pick up what the system plays, so its text is
  // compared with recent system text. The system's current partial is included because that
  // sentence may not be committed yet.
  if (ch.label == kMicLabel && source_ == "both" && sysState != nullptr) {
    std::vector<std::string> sysTexts;
    for (const auto& [at, text] : sysState->recentTexts) {
      if (now - at <= kEchoLookbackSec) sysTexts.push_back(text);
    }
    if (!sysState->lastPartialText.empty()) sysTexts.push_back(sysState->lastPartialText);
    if (AudioDSP::isTextEchoOfSystem(*cleaned, sysTexts)) return;
  }
  const std::string stitched = AudioDSP::stitchOverlapText(ch.lastCommittedText, *cleaned);
  // Nothing is left after stitching against the previous sentence, so there is nothing to commit.
  if (stitched.empty()) return;
  ch.lastCommittedText = stitched;
  ch.recentTexts.emplace_back(now, stitched);
  // Each commit adds one entry, so removing the oldest one is enough to hold the limit.
  if (ch.recentTexts.size() > kRecentTexts) ch.recentTexts.erase(ch.recentTexts.begin());

  const std::vector<WordTime> words = estimateWordTimes(stitched, uttStartMs, uttEndMs);
  uint32_t pauseMs = 0;
  // An end of 0 means no earlier utterance; that case and overlapping utterances give no pause.
  // The cap turns a gap of 90000 ms into 60000 and keeps the value within 32 bits.
  if (ch.lastUtteranceEndMs != 0 && ch.lastUtteranceEndMs < uttStartMs) {
    pauseMs = static_cast<uint32_t>(std::min(uttStartMs - ch.lastUtteranceEndMs, kMaxPauseMs));
  }
  const AudioDSP::Prosody prosody = AudioDSP::computeProsody(uttSamples, baselineRms, pauseMs);
  const std::string translation = translate(stitched);
  ch.textLA2.reset();
  ch.trLA2.reset();
  const nlohmann::json notes = notesFor(stitched, true);

  {
    // Translation and notes are finished before the lock is taken, so history readers do not wait
    // for those service calls.
    std::lock_guard<std::mutex> hold(historyLock_);
    // Gives the record at least 100 ms: start 5000 with end 5020 is kept as ending at 5100. The
    // comparison with UINT64_MAX keeps the addition from wrapping.
    const uint64_t recordEnd = std::max(
        uttEndMs, uttStartMs > UINT64_MAX - kMinRecordMs ? UINT64_MAX : uttStartMs + kMinRecordMs);
    ringUtterances_.push_back({uttStartMs, recordEnd, ch.speakerName(), stitched, translation, {}});
    // Without this test the unsigned subtraction would wrap early in a session and nearly every
    // record would be erased.
    if (uttEndMs >= kRecordKeepMs) {
      const uint64_t oldest = uttEndMs - kRecordKeepMs;
      std::erase_if(ringUtterances_,
                    [oldest](const RingUtteranceRecord& r) { return r.endMs < oldest; });
    }
  }

  const std::string line = transcriptLine(clock_.wall_now(), ch.label, stitched);
  // The empty partial goes out before the final text, so a listener can clear the unfinished line
  // first.
  emit_.emit({{"type", "partial"},
              {"text", ""},
              {"committed_text", ""},
              {"volatile_text", ""},
              {"committed_translation", ""},
              {"volatile_translation", ""},
              {"speaker", ch.speakerName()}});
  nlohmann::json wordList = nlohmann::json::array();
  for (const WordTime& w : words) {
    wordList.push_back({{"w", w.w}, {"start_ms", w.startMs}, {"end_ms", w.endMs}});
  }
  emit_.emit({{"type", "text"},
              {"text", line},
              {"committed_text", stitched},
              {"volatile_text", ""},
              {"committed_translation", translation},
              {"volatile_translation", ""},
              {"speaker", ch.speakerName()},
              {"words", wordList},
              {"prosody", prosody.toJson()},
              {"marginalia", notes}});
  // An empty path turns the file off. A failed write is logged and nothing more, as the event has
  // already been sent.
  if (!outPath_.empty()) {
    if (base::Result<void> written = appendTranscriptLine(outPath_, line); !written) {
      backendLog("transcript line not written: " + written.error().describe());
    }
  }
}

}  // namespace viza
