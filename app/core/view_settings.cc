/*
 * Builds the view's starting settings, reading each key on its own and giving a default when it is
 * absent. The source comes from the arguments first, then the file; the engine comes from the file
 * first, then the memory size. Nothing is written back, so a default is worked out again on each
 * call.
 */
#include "app/core/view_settings.h"

#include <optional>

#include "app/core/settings.h"
#include "base/unicode.h"

namespace studio {
namespace {

// Both bounds are exclusive: 8 GiB gives the lite engine, 9 and 18 the middle one, 19 the last.
constexpr uint64_t kLiteBelowGib = 9;
constexpr uint64_t kOmegaBelowGib = 19;
constexpr std::string_view kSourceOption = "--source";

// A switch that is on unless the file says exactly "0", "off" or "false".
bool on_unless_off(std::string_view key) {
  // Any other text, such as "OFF" or an empty value, leaves the switch on.
  std::optional<std::string> value = read_setting(key);
  return !(value && (*value == "0" || *value == "off" || *value == "false"));
}

// A switch that is off unless the file says exactly "1", "on" or "true".
bool off_unless_on(std::string_view key) {
  std::optional<std::string> value = read_setting(key);
  return value && (*value == "1" || *value == "on" || *value == "true");
}

SourceMode read_source_setting() {
  std::optional<std::string> value = read_setting(kSettingSource);
  // An absent value equals neither name, so it gives Both, as does unknown text.
  if (value == "system") return SourceMode::System;
  if (value == "mic") return SourceMode::Mic;
  return SourceMode::Both;
}

}  // namespace

std::string_view setting_bool_text(bool value) {
  return value ? "true" : "false";
}

std::string model_for_memory(uint64_t memory_gib) {
  if (memory_gib < kLiteBelowGib) return "korv-omega-lite";
  if (memory_gib < kOmegaBelowGib) return "korv-omega";
  return "korv-omega-fa";
}

std::optional<SourceMode> source_from_command_line(std::span<const std::string> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != kSourceOption) continue;
    // The first option decides: when its value is missing or unknown, later ones are not tried and
    // the caller falls back to the file.
    if (i + 1 >= args.size()) return std::nullopt;
    return source_mode_from_name(base::trim_white_space(args[i + 1]));
  }
  return std::nullopt;
}

ViewSettings read_view_settings(std::span<const std::string> args, uint64_t memory_gib) {
  ViewSettings settings;
  // The file's source is read even when the command line gives one, since value_or needs its
  // argument first.
  settings.source = source_from_command_line(args).value_or(read_source_setting());
  std::optional<std::string> ui_lang = read_setting(kSettingUiLang);
  std::optional<UiLang> stored_ui_lang = ui_lang ? UiLang::from_arg(*ui_lang) : std::nullopt;
  settings.ui_lang = stored_ui_lang ? *stored_ui_lang : UiLang::detect_system();
  std::optional<std::string> asr = read_setting(kSettingAsrLang);
  settings.asr_langs = (asr ? AsrLangs::from_arg(*asr) : std::nullopt).value_or(AsrLangs{});
  settings.local_only = on_unless_off(kSettingLocalOnly);
  std::optional<std::string> translate = read_setting(kSettingTranslate);
  settings.translate_lang =
      (translate ? TranslateLang::from_code(*translate) : std::nullopt).value_or(TranslateLang::En);
  settings.private_hud = off_unless_on(kSettingPrivateHud);
  settings.auto_save_history = on_unless_off(kSettingAutoSaveHistory);
  std::optional<std::string> model = read_setting(kSettingModel);
  // A stored name is used as it stands; an empty one counts as absent.
  settings.model = model && !model->empty() ? *model : model_for_memory(memory_gib);
  settings.follow_tail = on_unless_off(kSettingFollowTail);
  std::optional<std::string> preset = read_setting(kSettingPreset);
  settings.glass_preset = preset ? glass_preset_from_setting(*preset) : GlassPreset::QuendaLight;
  return settings;
}

}  // namespace studio
