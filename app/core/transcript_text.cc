// Text views of the transcript: the running tail, the full text and the copy of a card range.
#include <algorithm>

#include "app/core/line_rules.h"
#include "app/core/text_scan.h"
#include "app/core/transcript_view.h"

namespace studio {
namespace {

constexpr size_t kTailWordWindow = 12;

void append_entry(std::string& out, std::string_view entry) {
  if (!out.empty()) out.push_back('\n');
  out.append(entry);
}

// "\n[EN] translation" when a target is set and the item has a translation that is not blank.
std::string translation_suffix(const TranscriptItem& item, TranslateLang target) {
  if (target == TranslateLang::Off || !item.translation) return {};
  const std::string_view translation = trim_white_space_view(item.translation->str());
  if (translation.empty()) return {};
  std::string suffix = "\n[";
  suffix.append(translate_lang_short_label(target));
  suffix.append("] ");
  suffix.append(translation);
  return suffix;
}

}  // namespace

std::string_view translate_lang_short_label(TranslateLang lang) {
  switch (lang) {
    case TranslateLang::En:
      return "EN";
    case TranslateLang::Ja:
      return "JA";
    case TranslateLang::Zh:
      return "ZH";
    case TranslateLang::Es:
      return "ES";
    case TranslateLang::Vi:
      return "VI";
    case TranslateLang::Ko:
      return "KO";
    case TranslateLang::Off:
      break;
  }
  return {};
}

std::optional<SharedText> TranscriptView::continuous_tail(size_t max_chars) const {
  std::vector<std::string_view> entries;
  auto add = [&](std::string_view text) {
    const std::string_view trimmed = trim_white_space_view(text);
    if (!trimmed.empty()) entries.push_back(trimmed);
  };
  for (const TranscriptItem& item : items) {
    if (!item.notice) add(item.text.str());
  }
  add(partial_system.str());
  add(partial_mic.str());
  add(partial_other.str());
  if (entries.empty()) return std::nullopt;

  // Only the newest entries can reach the tail: join more of them until the joined text is
  // longer than the tail, so a full ring is not cut into characters on every redraw. A space
  // always starts a character, so the tail of the newest entries is the tail of all of them.
  std::string joined;
  for (size_t take = 1;; take *= 2) {
    take = std::min(take, entries.size());
    joined.clear();
    for (size_t i = entries.size() - take; i < entries.size(); ++i) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(entries[i]);
    }
    if (take == entries.size() || character_count(joined) > max_chars) break;
  }
  return SharedText(cut_to_last_characters(joined, max_chars, kTailWordWindow));
}

std::string TranscriptView::full_continuous_text() const {
  std::string out;
  for (const TranscriptItem& item : items) {
    if (item.notice) continue;
    const std::string_view text = trim_white_space_view(item.text.str());
    if (text.empty()) continue;
    std::string entry;
    if (item.source) {
      entry = "[" + item.source->str() + "] ";
    }
    entry.append(text);
    entry += translation_suffix(item, translate_lang);
    append_entry(out, entry);
  }
  auto add_partial = [&](std::string_view prefix, const SharedText& partial) {
    const std::string_view text = trim_white_space_view(partial.str());
    if (text.empty()) return;
    append_entry(out, std::string(prefix) + std::string(text));
  };
  add_partial("[시스템] ", partial_system);
  add_partial("[마이크] ", partial_mic);
  add_partial("", partial_other);
  return out;
}

std::vector<SharedText> TranscriptView::translated_texts() const {
  std::vector<SharedText> texts;
  for (const TranscriptItem& item : items) {
    if (item.notice || !item.translation) continue;
    const std::string_view translation = trim_white_space_view(item.translation->str());
    if (!translation.empty()) texts.emplace_back(translation);
  }
  return texts;
}

void TranscriptView::copy_selected_range(UiContext& ui) {
  if (!selection_anchor) return;
  const uint64_t end = selection_end.value_or(*selection_anchor);
  const uint64_t lo = std::min(*selection_anchor, end);
  const uint64_t hi = std::max(*selection_anchor, end);
  std::string out;
  bool any = false;
  for (const TranscriptItem& item : items) {
    if (item.notice || item.id < lo || item.id > hi) continue;
    if (any) out.push_back('\n');
    out.append(item.text.str());
    out += translation_suffix(item, translate_lang);
    any = true;
  }
  if (!any) return;
  ui.set_clipboard_text(std::move(out));
  copied_item = lo == hi ? lo : kCopiedRangeMarker;
  ui.request_redraw();
}

}  // namespace studio
