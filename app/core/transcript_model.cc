// The ring of transcript items and how finished lines are placed into it.
#include <algorithm>

#include "app/core/deterministic_marginalia.h"
#include "app/core/line_rules.h"
#include "app/core/text_scan.h"
#include "app/core/transcript_view.h"

namespace studio {
namespace {

// Both limits are exceeded, not reached: an item of 21 words may stay open, one of 22 is complete.
constexpr size_t kCompleteAfterWords = 21;
constexpr size_t kCompleteAfterCharacters = 64;
constexpr std::string_view kMediaArrow = "→";

std::optional<SharedText> shared_optional(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return SharedText(*text);
}

// A piece of a line with everything it brings to the item it lands in.
struct PlacedPiece {
  std::string text;
  bool ended = false;
  std::optional<SharedText> translation;
  std::vector<WordSpan> words;
  std::optional<ProsodyInfo> prosody;
  std::vector<MarginaliaItem> marginalia;
};

// A translation to ask for once the whole line is placed. It names the item by id and shares its
// text, so it stays valid if a later piece pushes that item out of the ring.
struct TranslationRequest {
  uint64_t item_id;
  std::optional<SharedText> source;
  SharedText text;
};

bool too_long_to_stay_open(std::string_view text) {
  return count_words(text) > kCompleteAfterWords ||
         character_count(text) > kCompleteAfterCharacters;
}

// Notes are told apart by term alone, and the one already held wins. Once the list has
// kMaxItemMarginalia entries the remaining notes are dropped.
void append_new_notes(std::vector<MarginaliaItem>& into, std::vector<MarginaliaItem> notes) {
  for (MarginaliaItem& note : notes) {
    if (into.size() >= kMaxItemMarginalia) return;
    const bool known = std::any_of(into.begin(), into.end(), [&](const MarginaliaItem& held) {
      return held.term == note.term;
    });
    if (!known) into.push_back(std::move(note));
  }
}

// The merged text and whether the merge completes the sentence.
std::pair<std::string, bool> merge_texts(std::string_view previous, const PlacedPiece& piece) {
  // Trailing white space goes first, so the seam gets exactly one space or none, as the two
  // characters that meet there decide.
  const std::string_view prev = trim_end_white_space(previous);
  std::string merged;
  if (prev.empty()) {
    merged = piece.text;
  } else {
    merged.reserve(prev.size() + 1 + piece.text.size());
    merged.append(prev);
    if (!joins_without_space(last_code_point(prev), first_code_point(piece.text))) {
      merged.push_back(' ');
    }
    merged.append(piece.text);
  }
  // The words are views into merged, so completeness is worked out before merged is moved into the
  // result. The ending is judged on the merged sentence, since its last word and word count may
  // differ from those of the piece.
  const std::vector<std::string_view> words = split_white_space(merged);
  const bool complete =
      piece.ended || words.size() > kCompleteAfterWords ||
      (!words.empty() && is_korean_sentence_end_word(words.back(), words.size())) ||
      character_count(merged) > kCompleteAfterCharacters;
  return {std::move(merged), complete};
}

}  // namespace

// At capacity the oldest status line makes room for the new one.
void TranscriptView::push_status(SharedText text) {
  if (status_log.size() >= kStatusLogCapacity) status_log.pop_front();
  status_log.push_back(std::move(text));
}

// The counter is raised before use, so next_item_id holds the last id given out, and an id set by
// the caller is overwritten. The returned reference is good only while the item stays in the ring.
TranscriptItem& TranscriptView::add_item(TranscriptItem item) {
  ++next_item_id;
  if (items.size() >= kTranscriptCapacity) items.pop_front();
  item.id = next_item_id;
  items.push_back(std::move(item));
  return items.back();
}

// Returns false when the translation is blank or the item has left the ring; a blank one never
// replaces a translation already held.
bool TranscriptView::set_item_translation(uint64_t item_id, std::string_view translation) {
  const std::string_view trimmed = trim_white_space_view(translation);
  if (trimmed.empty()) return false;
  // Ids rise along the ring, so the search can stop early.
  for (auto it = items.rbegin(); it != items.rend() && it->id >= item_id; ++it) {
    if (it->id != item_id) continue;
    it->translation = SharedText(trimmed);
    return true;
  }
  return false;
}

// Strips the time and source labels, then places the rest. Notices and media lines become complete
// items of their own. Other speech is split into pieces, and each piece either extends the newest
// open item of its source or starts a new one. Translations are requested after placing, and the
// peers are updated last.
void TranscriptView::push_line_enriched(std::string line, bool notice,
                                        std::optional<std::string> speaker,
                                        std::optional<std::string> translation,
                                        std::vector<WordSpan> words,
                                        std::optional<ProsodyInfo> prosody,
                                        std::vector<MarginaliaItem> marginalia) {
  // Pausing drops speech but still lets notices into the transcript.
  if (paused && !notice) return;

  const TimeLabel time_label = split_time_label(line);
  const SourcePrefix prefix = parse_source_prefix(time_label.rest);
  const std::string_view body = trim_white_space_view(prefix.rest);
  // A line made of labels alone adds nothing.
  if (body.empty()) return;

  const std::optional<SharedText> time = shared_optional(time_label.label);
  const std::optional<SharedText> source = shared_optional(prefix.source);

  // A notice keeps only its text, time and source. It is complete from the start and asks for no
  // translation.
  if (notice) {
    TranscriptItem item;
    item.text = SharedText(body);
    item.time = time;
    item.source = source;
    item.complete = true;
    item.notice = true;
    add_item(std::move(item));
    if (follow_tail) transcript_scroll.scroll_to_bottom();
    return;
  }

  std::optional<SharedText> kept_speaker;
  // A blank speaker counts as none, so a later line can still supply one when it merges.
  if (speaker && !is_blank(*speaker)) kept_speaker = SharedText(std::move(*speaker));
  std::optional<SharedText> kept_translation;
  if (translation && !is_blank(*translation)) {
    kept_translation = SharedText(trim_white_space_view(*translation));
  }
  // Notes sent with the line take precedence; they are worked out from the text only when there
  // are none.
  if (marginalia.empty()) marginalia = ipc::extract_deterministic_marginalia(body);

  // An arrow in the time label marks a media line even when the source prefix says otherwise.
  const bool media_line =
      prefix.source == kSourceMedia ||
      (time_label.label && time_label.label->find(kMediaArrow) != std::string_view::npos);
  // A media line is neither split nor merged, and being complete it takes in no later line.
  if (media_line) {
    TranscriptItem item;
    item.text = SharedText(body);
    item.time = time;
    item.source = source;
    item.speaker = kept_speaker;
    item.translation = kept_translation;
    item.words = std::move(words);
    item.marginalia = std::move(marginalia);
    item.prosody = prosody;
    item.complete = true;
    const TranscriptItem& added = add_item(std::move(item));
    if (!added.translation) request_item_translation(added.id, added.source, added.text);
    if (follow_tail) transcript_scroll.scroll_to_bottom();
    return;
  }

  std::vector<LinePiece> split = split_line_into_pieces(body);
  std::vector<PlacedPiece> pieces;
  pieces.reserve(split.size());
  for (size_t i = 0; i < split.size(); ++i) {
    PlacedPiece piece{std::move(split[i].text), split[i].ended, std::nullopt, {}, std::nullopt, {}};
    // Words, prosody and the line's notes go to the last piece, which is also why moving them
    // inside the loop is sound: it happens once. Earlier pieces get notes from their own text.
    if (i + 1 == split.size()) {
      piece.words = std::move(words);
      piece.prosody = prosody;
      piece.marginalia = std::move(marginalia);
    } else {
      piece.marginalia = ipc::extract_deterministic_marginalia(piece.text);
    }
    // The given translation covers the whole line, so it is kept only if the line stayed whole. A
    // line split into three drops it and makes three requests.
    if (split.size() == 1) piece.translation = kept_translation;
    pieces.push_back(std::move(piece));
  }

  std::vector<TranslationRequest> requests;
  for (PlacedPiece& piece : pieces) {
    TranscriptItem* target = nullptr;
    // The search runs again for each piece, so a piece can extend the item that the piece before
    // it has just made. Only the newest item of the source counts: an open microphone item still
    // grows after a system line has followed it, but a complete one is not passed over for an
    // older one. Two absent sources match.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (!it->notice && it->source == source) {
        target = &*it;
        break;
      }
    }
    if (target && !target->complete) {
      auto [merged, complete] = merge_texts(target->text.str(), piece);
      target->text = SharedText(std::move(merged));
      target->complete = complete;
      // The time and the speaker stay those of the first line that gave them, whereas prosody
      // below follows the newest.
      if (!target->time) target->time = time;
      if (!target->speaker) target->speaker = kept_speaker;
      target->words.insert(target->words.end(), std::make_move_iterator(piece.words.begin()),
                           std::make_move_iterator(piece.words.end()));
      if (piece.prosody) target->prosody = piece.prosody;
      append_new_notes(target->marginalia, std::move(piece.marginalia));
      if (piece.translation) {
        target->translation = piece.translation;
      } else {
        // Asks for the whole merged text, not just the new piece. An older translation stays in
        // place until the answer replaces it.
        requests.push_back({target->id, source, target->text});
      }
      continue;
    }
    TranscriptItem item;
    item.text = SharedText(piece.text);
    item.time = time;
    item.source = source;
    item.speaker = kept_speaker;
    item.translation = piece.translation;
    item.words = std::move(piece.words);
    item.prosody = piece.prosody;
    // A note list can only exceed the item's limit when the backend sent more.
    append_new_notes(item.marginalia, std::move(piece.marginalia));
    // A piece that did not end and is within both limits stays open for the next line of its
    // source.
    item.complete = piece.ended || too_long_to_stay_open(piece.text);
    const TranscriptItem& added = add_item(std::move(item));
    if (!added.translation) requests.push_back({added.id, source, added.text});
  }

  // Must run before the broadcast: a cached translation is written into its item right here, so
  // the caption sent below already carries it.
  for (const TranslationRequest& request : requests) {
    request_item_translation(request.item_id, request.source, request.text);
  }
  if (follow_tail) transcript_scroll.scroll_to_bottom();
  broadcast_current_state_to_peers();
}

// The id counter is left alone, so a translation that arrives late for a cleared item finds no
// match instead of landing on a new one.
void TranscriptView::clear_history(UiContext& ui) {
  items.clear();
  for (SharedText* text :
       {&partial_system, &partial_mic, &partial_other, &peer_committed_text, &peer_volatile_text,
        &peer_committed_translation, &peer_volatile_translation, &partial_tr_system,
        &partial_tr_mic, &partial_tr_other}) {
    *text = SharedText();
  }
  partial_marginalia.clear();
  copied_item.reset();
  selection_anchor.reset();
  selection_end.reset();
  drag_pointer_y.reset();
  drag_selecting = false;
  // Makes a timer that is still pending see an outdated generation and stop.
  ++drag_generation;
  ui.request_redraw();
}

// Extending needs an existing anchor; it moves the other end of the range, copies it and ends any
// running drag. Without an anchor the call falls through and starts a new selection.
void TranscriptView::start_card_drag(uint64_t item_id, bool extend, float pointer_y,
                                     UiContext& ui) {
  if (extend && selection_anchor) {
    selection_end = item_id;
    drag_selecting = false;
    drag_pointer_y.reset();
    ++drag_generation;
    copy_selected_range(ui);
    return;
  }
  // A press selects and copies the single card at once, before the pointer moves.
  selection_anchor = item_id;
  selection_end = item_id;
  drag_selecting = true;
  drag_pointer_y = pointer_y;
  copy_selected_range(ui);
  // Raised before the loop starts, so a timer left from an earlier drag no longer matches and only
  // the new loop goes on.
  ++drag_generation;
  start_drag_autoscroll_loop(drag_generation, ui);
}

// Each tick arms the next one, so the loop ends by simply not doing so. The weak pointer lets a
// tick that fires after the view is gone do nothing. The context is held as a plain pointer, so it
// must outlive a pending timer.
void TranscriptView::start_drag_autoscroll_loop(uint64_t generation, UiContext& ui) {
  std::weak_ptr<TranscriptView*> alive = alive_;
  UiContext* context = &ui;
  ui.start_timer(kDragAutoscrollInterval, [alive, generation, context] {
    const std::shared_ptr<TranscriptView*> view = alive.lock();
    if (!view) return;
    TranscriptView& self = **view;
    // Ends the loop when the drag is over or a newer one has taken its place.
    if (!self.drag_selecting || self.drag_generation != generation) return;
    if (self.drag_selection_step) self.drag_selection_step(self, *context);
    // The step may have ended the drag.
    if (self.drag_selecting && self.drag_generation == generation) {
      self.start_drag_autoscroll_loop(generation, *context);
    }
  });
}

}  // namespace studio
