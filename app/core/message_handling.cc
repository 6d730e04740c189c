// What each backend message and the end of a backend's output do to the view.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "app/core/deterministic_marginalia.h"
#include "app/core/line_rules.h"
#include "app/core/text_scan.h"
#include "app/core/transcript_view.h"

namespace studio {
namespace {

constexpr std::string_view kSavedPathPrefix = "저장 파일: ";
constexpr std::string_view kListeningPrefix = "듣는 중";
constexpr std::string_view kEngineSuffixMarker = " (engine=";
constexpr std::string_view kTrackGuest = "guest";
constexpr std::string_view kTrackHost = "host";
constexpr std::string_view kDefaultPartialSpeaker = "Viza";
constexpr std::string_view kDefaultLineSpeaker = "Host";
constexpr std::string_view kUnknownScreenApp = "Active App";
// The comparison is strict: a level of exactly 0.08 does not count as voice.
constexpr float kVoiceLevel = 0.08f;
// Applies to the history only; the current level can still be 0.
constexpr float kLevelHistoryFloor = 0.06f;

std::string_view track_for(std::optional<std::string_view> source) {
  // An empty optional equals no label, so text without a source goes to the host track, as
  // microphone and media text do.
  return source == kSourceSystem ? kTrackGuest : kTrackHost;
}

// The result views the optional's own string, so it must be used before that string is moved or
// changed.
std::string_view value_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// A field that is present but empty counts as missing.
bool has_text(const std::optional<std::string>& text) {
  return text && !text->empty();
}

}  // namespace

bool TranscriptView::apply_backend_event(uint64_t generation, Event event, UiContext& ui) {
  // An event queued by an earlier backend run is dropped here before it can change the view; the
  // caller learns this from the false result.
  if (generation != backend_generation) return false;
  apply(std::move(event), ui);
  ui.request_redraw();
  return true;
}

void TranscriptView::apply(Event event, UiContext& ui) {
  // Must return before the std::get below, which would throw because an end of stream carries no
  // message. The end of a media job does not come this way: MediaJobTask::drain handles it without
  // calling apply.
  if (event.is_end_of_stream()) {
    backend_output_ended = true;
    push_line_enriched(std::string(kBackendEndedNotice), true, std::nullopt, std::nullopt, {},
                       std::nullopt, {});
    return;
  }
  BackendMsg msg = std::move(std::get<Event::Message>(event.kind).msg);

  // Picks the live line of a source: the system pair, the microphone pair, or the other pair.
  auto live_pair = [this](std::optional<std::string_view> source) {
    // The media source and text without a source share the last pair, so each overwrites the
    // other's live line.
    if (source == kSourceSystem)
      return std::pair<SharedText*, SharedText*>{&partial_system, &partial_tr_system};
    if (source == kSourceMic)
      return std::pair<SharedText*, SharedText*>{&partial_mic, &partial_tr_mic};
    return std::pair<SharedText*, SharedText*>{&partial_other, &partial_tr_other};
  };

  auto apply_level = [this, &ui](float rms) {
    // Tests the raw value; a comparison with NaN is false, so NaN does not count as voice.
    if (rms > kVoiceLevel) last_voice_at = ui.now();
    // NaN is no level; it reads as silence.
    level = std::isnan(rms) ? 0.0f : std::clamp(rms, 0.0f, 1.0f);
    // Dropping the oldest entry before adding one keeps the history within kLevelHistoryLength. A
    // value of 0.02 is stored as 0.06 in the history, and 1.7 as 1.0.
    if (level_history.size() >= kLevelHistoryLength) level_history.pop_front();
    level_history.push_back(std::max(level, kLevelHistoryFloor));
  };

  // The message is a local, non-const value, so the branches may move strings out of it. The
  // static_assert in the last branch makes a new message kind fail to compile until it is handled
  // or listed there.
  std::visit(
      [&](auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, BackendMsg::Status>) {
          const std::string_view text = kind.msg;
          // There is no return here: the path is remembered and the message still goes on to the
          // status line.
          if (text.starts_with(kSavedPathPrefix)) {
            saved_transcript_path =
                std::string(trim_white_space_view(text.substr(kSavedPathPrefix.size())));
          }
          if (text.starts_with(kListeningPrefix)) {
            // The backend's wording is replaced by the text in the window's language, and whatever
            // followed the prefix is dropped.
            push_status(SharedText(ui_lang.listening_text()));
            return;
          }
          // Cuts the marker and everything after it: "준비 (engine=x)" shows as "준비".
          const size_t engine = text.find(kEngineSuffixMarker);
          if (engine != std::string_view::npos) {
            push_status(SharedText(trim_white_space_view(text.substr(0, engine))));
          } else {
            // The view `text` must not be used after this move.
            push_status(SharedText(std::move(kind.msg)));
          }
        } else if constexpr (std::is_same_v<Kind, BackendMsg::Partial>) {
          // While paused, a partial leaves no trace: neither the live line, the voice time nor the
          // peers are updated. Finished lines have no such test and still arrive.
          if (paused) return;
          last_voice_at = ui.now();
          std::string line;
          if (!is_blank(kind.text)) {
            line = kind.text;
          } else {
            // Either half may be missing, which leaves a stray space that the trim below removes:
            // "안녕" without a volatile part becomes "안녕 " and then "안녕".
            line = std::string(value_or_empty(kind.committed_text)) + " " +
                   std::string(value_or_empty(kind.volatile_text));
            line = std::string(trim_white_space_view(line));
          }
          // The prefix holds views into `line`, so `line` must stay unchanged for the rest of this
          // branch.
          const SourcePrefix prefix = parse_source_prefix(line);
          const auto [partial_text, partial_translation] = live_pair(prefix.source);
          *partial_text = SharedText(prefix.rest);

          peer_committed_text = SharedText(value_or_empty(kind.committed_text));
          // A volatile part that is present is used even if empty. With neither part, the whole
          // line counts as volatile; with only a committed part, the old volatile text is cleared
          // so that it does not trail behind it.
          if (kind.volatile_text) {
            peer_volatile_text = SharedText(*kind.volatile_text);
          } else if (!has_text(kind.committed_text)) {
            peer_volatile_text = SharedText(prefix.rest);
          } else {
            peer_volatile_text = SharedText();
          }

          // One half is enough to take the backend's translation, and the other is then cleared.
          // Without either, a translation is requested and this branch leaves the shown one as it
          // is.
          if (has_text(kind.committed_translation) || has_text(kind.volatile_translation)) {
            peer_committed_translation = SharedText(value_or_empty(kind.committed_translation));
            peer_volatile_translation = SharedText(value_or_empty(kind.volatile_translation));
            const std::string joined =
                std::string(trim_white_space_view(value_or_empty(kind.committed_translation))) +
                " " + std::string(trim_white_space_view(value_or_empty(kind.volatile_translation)));
            *partial_translation = SharedText(trim_white_space_view(joined));
          } else {
            enqueue_partial_translation(false, ui.now());
          }

          // Cleared first so that a partial without a speaker does not keep the name from the one
          // before.
          partial_speaker.reset();
          if (kind.speaker) partial_speaker = SharedText(*kind.speaker);
          partial_prosody = kind.prosody;
          // An empty list is treated like a missing one, and the notes are then derived from the
          // text without its source prefix.
          if (kind.marginalia && !kind.marginalia->empty()) {
            partial_marginalia = std::move(*kind.marginalia);
          } else {
            partial_marginalia = ipc::extract_deterministic_marginalia(prefix.rest);
          }

          // Without a committed translation from the backend, peers get the one the view holds for
          // this source.
          const SharedText committed_translation =
              has_text(kind.committed_translation) ? SharedText(*kind.committed_translation)
                                                   : partial_translated_for_source(prefix.source);
          // The backend's speaker wins, then the source label, then the default: "[마이크] 안녕"
          // without a speaker is sent as "마이크" on the host track.
          const std::string_view speaker = kind.speaker    ? std::string_view(*kind.speaker)
                                           : prefix.source ? *prefix.source
                                                           : kDefaultPartialSpeaker;
          // Reads the peer fields, so it has to follow their update above.
          broadcast_caption_to_peers(peer_committed_text.str(), peer_volatile_text.str(),
                                     committed_translation.str(),
                                     value_or_empty(kind.volatile_translation), speaker,
                                     track_for(prefix.source), kind.prosody, partial_marginalia);
          if (follow_tail) transcript_scroll.scroll_to_bottom();
        } else if constexpr (std::is_same_v<Kind, BackendMsg::Text>) {
          last_voice_at = ui.now();
          std::string line;
          // With neither text nor committed text the line stays empty, and the steps below still
          // run.
          if (!is_blank(kind.text)) {
            line = std::move(kind.text);
          } else if (kind.committed_text) {
            line = *kind.committed_text;
          }
          // The time label comes off first so that the source prefix stands at the start: "[00:12]
          // [마이크] 안녕" gives the source "마이크" and the rest "안녕".
          const SourcePrefix prefix = parse_source_prefix(split_time_label(line).rest);
          // Only the live line of the finished source is cleared; the other sources may still be
          // in the middle of a sentence. The peer fields have no source of their own and are
          // cleared whatever it is.
          const auto [partial_text, partial_translation] = live_pair(prefix.source);
          *partial_text = SharedText();
          *partial_translation = SharedText();
          peer_committed_text = SharedText();
          peer_volatile_text = SharedText();
          peer_committed_translation = SharedText();
          peer_volatile_translation = SharedText();
          partial_prosody.reset();
          partial_marginalia.clear();

          std::vector<MarginaliaItem> notes;
          if (kind.marginalia && !kind.marginalia->empty()) {
            notes = std::move(*kind.marginalia);
          } else {
            notes = ipc::extract_deterministic_marginalia(prefix.rest);
          }
          // May view kind.speaker, so the broadcast has to come before the move of that field into
          // push_line_enriched.
          const std::string_view speaker = kind.speaker    ? std::string_view(*kind.speaker)
                                           : prefix.source ? *prefix.source
                                                           : kDefaultLineSpeaker;
          // Peers get the text without time label and source prefix, while push_line_enriched gets
          // the complete line.
          broadcast_caption_to_peers(trim_white_space_view(prefix.rest), {},
                                     value_or_empty(kind.committed_translation), {}, speaker,
                                     track_for(prefix.source), kind.prosody, notes);
          // The views into `line` end here: it moves on.
          push_line_enriched(std::move(line), false, std::move(kind.speaker),
                             std::move(kind.committed_translation),
                             kind.words ? std::move(*kind.words) : std::vector<WordSpan>{},
                             kind.prosody, std::move(notes));
        } else if constexpr (std::is_same_v<Kind, BackendMsg::Error>) {
          push_line_enriched(std::move(kind.msg), true, std::nullopt, std::nullopt, {},
                             std::nullopt, {});
        } else if constexpr (std::is_same_v<Kind, BackendMsg::Level>) {
          if (!paused) apply_level(kind.rms);
        } else if constexpr (std::is_same_v<Kind, BackendMsg::Telemetry>) {
          if (!paused) apply_level(kind.rms);
          // Memory use is updated even while paused; only the level stands still.
          backend_mem_mb = kind.mem_mb;
        } else if constexpr (std::is_same_v<Kind, BackendMsg::Models>) {
          backend_models = std::move(kind.items);
          // Media jobs started later copy this field, so they run with the model the backend
          // reports here.
          model = std::move(kind.current);
        } else if constexpr (std::is_same_v<Kind, BackendMsg::WhisperReplyResult>) {
          whisper_pending = false;
          whisper_reply = SharedText(std::move(kind.text));
          whisper_reply_ms = kind.ms;
          whisper_input_active = true;
        } else if constexpr (std::is_same_v<Kind, BackendMsg::ClipExported>) {
          // Formatted before kind.path is moved into the call below.
          const std::string status =
              fmt::format("쇼츠 클립(.{}) 저장 완료: {}", kind.format, kind.path);
          ui.reveal_in_file_manager(std::move(kind.path));
          push_status(SharedText(status));
        } else if constexpr (std::is_same_v<Kind, BackendMsg::DizidAvarTerms>) {
          // Taken before the move, after which the size of kind.terms can no longer be relied on.
          const size_t count = kind.terms.size();
          glossary.screen_terms = std::move(kind.terms);
          glossary.screen_app = kind.app;
          // Sent after both screen fields are set, so active_terms works on the new terms. An
          // empty list also replaces the old terms and is sent, but shows no status.
          send_ipc_command(backend_child ? &*backend_child : nullptr,
                           IpcCommand{IpcCommand::SetGlossary{glossary.active_terms()}});
          if (count > 0) {
            push_status(SharedText(fmt::format("Dudad-Idud ({}): 전문 용어 {}개 감지됨",
                                               kind.app ? *kind.app : kUnknownScreenApp, count)));
          }
        } else {
          // Download progress belongs to the download run's own reader; "config_applied" only
          // confirms a command.
          static_assert(std::is_same_v<Kind, BackendMsg::Download> ||
                        std::is_same_v<Kind, BackendMsg::DownloadDone> ||
                        std::is_same_v<Kind, BackendMsg::ConfigApplied>);
        }
      },
      msg.kind);
}

}  // namespace studio
