// The small language and mode types of caption_studio: capture source, recognition languages,
// translation target, interface language and window glass look, with their setting codes.
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

enum class SourceMode : uint8_t { Mic = 0, System = 1, Both = 2 };

// "mic", "system" or "both" (settings and command lines).
std::string_view source_mode_name(SourceMode mode);
// Exact names only (the caller trims).
std::optional<SourceMode> source_mode_from_name(std::string_view name);

// Which languages the recogniser listens for.
struct AsrLangs {
  bool ko = true;
  bool en = true;
  bool ja = false;

  // Codes of the languages that are on, in the order ko, en, ja, joined by ","; "ko,en" when none.
  std::string arg() const;
  // Korean names of the languages that are on, joined by " + "; "한국어 + 영어" when none.
  std::string label() const;
  // Reads "ko,en", "KO + English/jp", "auto" and the like; nothing when no language is named.
  static std::optional<AsrLangs> from_arg(std::string_view text);

  int count() const { return int{ko} + int{en} + int{ja}; }
  friend bool operator==(const AsrLangs&, const AsrLangs&) = default;
};

// The translation target. Converts to its enumerator, so it works in switch and ==.
class TranslateLang {
 public:
  enum Value : uint8_t { Off = 0, En = 1, Ja = 2, Zh = 3, Es = 4, Vi = 5, Ko = 6 };

  constexpr TranslateLang(Value value = Off) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "off", "en", "ja", "zh", "es", "vi", "ko".
  std::string_view code() const;
  // Trimmed, case-sensitive: "", "off" and "none" give Off; "zh-CN" and "zh-Hans" give Zh; an
  // unknown code gives nothing.
  static std::optional<TranslateLang> from_code(std::string_view text);

 private:
  Value value_;
};

// The language of the window's texts. Converts to its enumerator, so it works in switch and ==.
class UiLang {
 public:
  enum Value : uint8_t { Ko = 0, En = 1, Ja = 2 };

  constexpr UiLang(Value value = Ko) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "ko", "en", "ja" (the setting's values).
  std::string_view code() const;
  // "Ko", "En", "Ja" (the names usage events carry).
  std::string_view variant_name() const;
  // Name and short mark of a recognition language code; codes other than "ko", "en" and "ja"
  // give "한국어" and "KO".
  std::string_view asr_lang_name(std::string_view code) const;
  std::string_view asr_lang_short(std::string_view code) const;
  // The status shown while the backend listens: "듣는 중…", "Listening…", "聞き取り中…".
  std::string_view listening_text() const;

  // Locale-like text, trimmed and lower-cased: "ko…" gives Ko, "ja…" or "jp…" Ja, "en…" En;
  // shorter than two bytes or anything else gives nothing. So "ko_KR.UTF-8" gives Ko.
  static std::optional<UiLang> from_arg(std::string_view text);
  // from_arg of the LANG environment variable; Ko when it is unset, not UTF-8 or not recognised.
  static UiLang detect_system();

 private:
  Value value_;
};

// One text in the window's three languages.
struct UiText {
  std::string_view ko, en, ja;
  constexpr std::string_view operator()(UiLang lang) const {
    switch (lang) {
      case UiLang::En:
        return en;
      case UiLang::Ja:
        return ja;
      case UiLang::Ko:
        break;
    }
    return ko;
  }
};

enum class GlassPreset : uint8_t {
  QuendaLight = 0,
  QuendaDark = 1,
  QuendaBlue = 2,
  ClearGlass = 3
};

// "cream", "black", "gold", "glass".
std::string_view glass_preset_setting(GlassPreset preset);
// Trimmed and ASCII lower-cased: "dark"/"black", "gold"/"blue", "glass"/"clear"; anything else
// (among them "cream", "light", "liquid") gives QuendaLight.
GlassPreset glass_preset_from_setting(std::string_view value);

}  // namespace studio
