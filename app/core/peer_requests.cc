// What the transcript asks of the translator and of the overlay and phone servers: the job or
// cached result for an item or a live line, and the captions sent out.
#include "app/core/line_rules.h"
#include "app/core/text_scan.h"
#include "app/core/transcript_view.h"

namespace studio {
namespace {

constexpr std::string_view kTrackGuest = "guest";
constexpr std::string_view kTrackHost = "host";
constexpr std::string_view kDefaultItemSpeaker = "Host";
// Counted in user-perceived characters after trimming, so a live line of one syllable is not sent
// for translation.
constexpr size_t kMinPartialCharacters = 2;

}  // namespace

// The trimmed text is the cache key, so the same sentence with other spacing around it finds the
// same entry. A hit goes into the item at once through set_item_translation; a miss becomes a
// queued job. Nothing happens when translation is off or the text is blank.
void TranscriptView::request_item_translation(uint64_t item_id, std::optional<SharedText> source,
                                              std::string_view text) {
  if (translate_lang == TranslateLang::Off) return;
  const std::string_view trimmed = trim_white_space_view(text);
  if (trimmed.empty()) return;
  const std::string target(translate_lang.code());
  if (std::optional<std::string> cached = translation_cache->find(target, trimmed)) {
    set_item_translation(item_id, *cached);
    return;
  }
  std::optional<std::string> label;
  if (source) label = source->str();
  // The job owns copies of its strings, because the text is only a view and the ring may drop the
  // item while the job waits. The epoch is the one current at queueing time.
  translator_queue->push_item_job(TranslationJob{TranslationJob::Kind::Item, item_id,
                                                 std::move(label), std::string(trimmed), target,
                                                 translate_epoch});
}

// Unforced calls are held to one per kPartialTranslationInterval. A forced call skips that check
// but still restarts the interval, and a call while translation is off leaves the clock alone.
void TranscriptView::enqueue_partial_translation(bool force, Instant now) {
  if (translate_lang == TranslateLang::Off) return;
  if (!force && now - last_partial_translation_at < kPartialTranslationInterval) return;
  // Set before the lines are looked at, so a pass that finds them all too short or cached also
  // uses up the interval.
  last_partial_translation_at = now;
  const std::string target(translate_lang.code());
  // Pairs a live line with the place for its translation. The members are references, so a cache
  // hit below writes straight into the view even though the loop variable is const.
  struct Live {
    const SharedText& text;
    SharedText& translation;
    std::optional<std::string_view> source;
  };
  for (const Live& live : {Live{partial_system, partial_tr_system, kSourceSystem},
                           Live{partial_mic, partial_tr_mic, kSourceMic},
                           Live{partial_other, partial_tr_other, std::nullopt}}) {
    const std::string_view trimmed = trim_white_space_view(live.text.str());
    // A line that is skipped here keeps the translation it already shows.
    if (character_count(trimmed) < kMinPartialCharacters) continue;
    if (std::optional<std::string> cached = translation_cache->find(target, trimmed)) {
      live.translation = SharedText(std::move(*cached));
      continue;
    }
    std::optional<std::string> label;
    if (live.source) label = std::string(*live.source);
    // Partial jobs carry item id 0, which belongs to no item because ids start at 1; the source
    // label tells the live lines apart, and its absence means partial_other.
    translator_queue->push_partial_job(TranslationJob{TranslationJob::Kind::Partial, 0,
                                                      std::move(label), std::string(trimmed),
                                                      target, translate_epoch});
  }
}

// An absent source equals neither constant, so it falls through to partial_tr_other, as does a
// source other than system and microphone.
SharedText TranscriptView::partial_translated_for_source(
    std::optional<std::string_view> source) const {
  if (source == kSourceSystem) return partial_tr_system;
  if (source == kSourceMic) return partial_tr_mic;
  return partial_tr_other;
}

// Each server is checked on its own, so one being absent or stopped does not keep the caption from
// the other. The track, prosody, theme and badge go to the overlay alone.
void TranscriptView::broadcast_caption_to_peers(std::string_view committed_text,
                                                std::string_view volatile_text,
                                                std::string_view committed_translation,
                                                std::string_view volatile_translation,
                                                std::string_view speaker, std::string_view track,
                                                const std::optional<ProsodyInfo>& prosody,
                                                const std::vector<MarginaliaItem>& marginalia) {
  if (glass_stage && glass_stage->running()) {
    ZavovUdodoCaption caption;
    caption.committed_text = committed_text;
    caption.volatile_text = volatile_text;
    caption.committed_translation = committed_translation;
    caption.volatile_translation = volatile_translation;
    caption.speaker = speaker;
    caption.track = track;
    // Without prosody both values are sent as 0. timestamp_ms is left at its default of 0, which
    // asks the server to stamp the time.
    caption.emphasis = prosody ? prosody->emphasis : 0;
    caption.pause_ms = prosody ? prosody->pause_ms : 0;
    caption.theme = glass_stage_theme;
    caption.badge = glass_stage_badge;
    caption.marginalia = marginalia;
    glass_stage->send_caption(caption);
  }
  // Checking for phones first avoids copying five strings and the notes when nobody is connected.
  if (continuity && continuity->running() && continuity->connected_phones() > 0) {
    continuity->send_caption(ContinuityCaption{
        std::string(committed_text), std::string(volatile_text), std::string(committed_translation),
        std::string(volatile_translation), std::string(speaker), marginalia});
  }
}

// Sends the newest item that is not a notice, together with the volatile texts, and then stops.
// With an empty ring, or one that holds only notices, nothing is sent.
void TranscriptView::broadcast_current_state_to_peers() {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->notice) continue;
    const TranscriptItem& item = *it;
    // The item's own speaker comes first, then its source label, then the default. An item with
    // source "마이크" and no speaker goes out under "마이크"; one with neither goes out as "Host".
    const std::string_view speaker = item.speaker  ? std::string_view(*item.speaker)
                                     : item.source ? std::string_view(*item.source)
                                                   : kDefaultItemSpeaker;
    // Only system audio counts as the guest; microphone, media and unlabelled items go out on the
    // host track.
    const std::string_view track = item.source == kSourceSystem ? kTrackGuest : kTrackHost;
    broadcast_caption_to_peers(item.text.str(), peer_volatile_text.str(),
                               item.translation ? item.translation->str() : std::string_view(),
                               peer_volatile_translation.str(), speaker, track, item.prosody,
                               item.marginalia);
    return;
  }
}

}  // namespace studio
