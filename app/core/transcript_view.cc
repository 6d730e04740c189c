/*
 * Builds the view from its start-up data and turns its settings into what other parts consume: a
 * configuration command for the backend and usage events. The interface language change ties these
 * together: it updates the field, writes the setting, records an event that reads the view's
 * fields, then asks for a redraw. Engine names are reduced to a tier before they go into the
 * command, while usage events carry the model string as stored.
 */
#include "app/core/transcript_view.h"

#include <fmt/format.h>

#include "app/core/settings.h"
#include "base/unicode.h"

namespace studio {
namespace {

constexpr std::string_view kAppOpenedEvent = "APP_OPENED";
constexpr std::string_view kUiLangChangedFeature = "ui_lang_changed";

// With two languages the result is "auto"; with one or none it is whatever arg() gives.
std::string set_config_lang(const AsrLangs& langs) {
  // Several languages leave the choice to the recogniser.
  return langs.count() >= 2 ? std::string("auto") : langs.arg();
}

std::string set_config_target(TranslateLang target) {
  return target == TranslateLang::Off ? std::string("none") : std::string(target.code());
}

}  // namespace

// The two leads backdate their clocks: with start.now at 100 s, last_voice_at is 90 s and
// last_partial_translation_at 95 s, already further back than kPartialTranslationInterval.
TranscriptView::TranscriptView(ViewStart start)
    : source(start.settings.source),
      asr_langs(start.settings.asr_langs),
      translate_lang(start.settings.translate_lang),
      ui_lang(start.settings.ui_lang),
      local_only(start.settings.local_only),
      auto_save_history(start.settings.auto_save_history),
      follow_tail(start.settings.follow_tail),
      private_hud(start.settings.private_hud),
      glass_preset(start.settings.glass_preset),
      model(std::move(start.settings.model)),
      status_log{SharedText(kStartingStatus)},
      level_history(kLevelHistoryLength, kLevelHistoryStart),
      last_voice_at(start.now - kLastVoiceLead),
      started_at(start.now),
      last_partial_translation_at(start.now - kLastPartialTranslationLead),
      glossary(std::move(start.glossary)),
      machine(std::move(start.machine)),
      model_states(std::move(start.model_states)),
      account(std::move(start.account)),
      mcp_connected(start.mcp_connected),
      app_args(std::move(start.app_args)) {}

IpcCommand TranscriptView::build_set_config_ipc() const {
  // The values are positional, so their order must match SetConfig's; swapping two strings would
  // still compile.
  return IpcCommand{IpcCommand::SetConfig{
      std::string(source_mode_name(source)),
      set_config_lang(asr_langs),
      set_config_target(translate_lang),
      local_only,
      std::string(model_tier_for(model)),
      target_pids,
  }};
}

void TranscriptView::set_ui_lang(UiLang lang, UiContext& ui) {
  if (lang == ui_lang) return;
  // Set before track_metric, which reads ui_lang from the view, so the event carries the new
  // language.
  ui_lang = lang;
  write_setting(kSettingUiLang, lang.code());
  track_metric(*this, kAppOpenedEvent, kUiLangChangedFeature,
               fmt::format("ui_lang:{}", lang.variant_name()));
  ui.request_redraw();
}

void TranscriptView::copy_text(uint64_t item_id, std::string text, UiContext& ui) {
  // Trimming only serves this test, which must precede the move below.
  if (base::trim_white_space(text).empty()) return;
  ui.set_clipboard_text(std::move(text));
  copied_item = item_id;
  ui.request_redraw();
}

std::string_view model_tier_for(std::string_view model) {
  // Only literals are returned, so no result points into this local string.
  const std::string trimmed = base::trim_white_space(model);
  if (trimmed == "korv-omega-lite" || trimmed == "lite") return "lite";
  if (trimmed == "apple-ane") return "apple-ane";
  return "zor-u6";
}

void track_metric(TranscriptView& view, std::string_view event, std::string_view feature,
                  std::string_view detail) {
  if (!view.usage_events) return;
  // The event gets its own strings because detail may view a temporary, as in set_ui_lang.
  view.usage_events->send(UsageEvent{
      std::string(event),
      std::string(feature),
      std::string(detail),
      view.account.signed_in ? view.account.user_id : std::string(),
      view.model,
      view.asr_langs.arg(),
      std::string(view.translate_lang.code()),
      std::string(view.ui_lang.code()),
  });
}

}  // namespace studio
