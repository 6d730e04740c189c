// The settings that the view starts from: each key of the settings file read with its own rule
// and default, the "--source" command-line choice, and the engine chosen by memory size.
// Thread-safe: reads the settings file, changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/core/languages.h"

namespace studio {

struct ViewSettings {
  SourceMode source = SourceMode::Both;
  AsrLangs asr_langs;
  TranslateLang translate_lang = TranslateLang::En;
  UiLang ui_lang = UiLang::Ko;
  bool local_only = true;
  bool auto_save_history = true;
  bool follow_tail = true;
  bool private_hud = false;
  GlassPreset glass_preset = GlassPreset::QuendaLight;
  std::string model;
};

// The setting keys.
inline constexpr std::string_view kSettingSource = "source";
inline constexpr std::string_view kSettingUiLang = "ui_lang";
inline constexpr std::string_view kSettingAsrLang = "asr_lang";
inline constexpr std::string_view kSettingLocalOnly = "local_only";
inline constexpr std::string_view kSettingTranslate = "translate";
inline constexpr std::string_view kSettingPrivateHud = "private_hud";
inline constexpr std::string_view kSettingAutoSaveHistory = "auto_save_history";
inline constexpr std::string_view kSettingModel = "model";
inline constexpr std::string_view kSettingFollowTail = "follow_tail";
inline constexpr std::string_view kSettingPreset = "preset";

// "true" or "false", as boolean settings are written.
std::string_view setting_bool_text(bool value);

// Engine for a machine of this memory size: under 9 GiB "korv-omega-lite", under 19 GiB
// "korv-omega", else "korv-omega-fa".
std::string model_for_memory(uint64_t memory_gib);

// The first "--source" argument after the program name (args[0]) when its value, trimmed, is
// "mic", "system" or "both"; nothing otherwise.
std::optional<SourceMode> source_from_command_line(std::span<const std::string> args);

// Every setting read with its rule (unknown values give the defaults; the default engine is not
// written back), the source from the command line winning over the file.
ViewSettings read_view_settings(std::span<const std::string> args, uint64_t memory_gib);

}  // namespace studio
