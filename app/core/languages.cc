/*
 * Maps the text codes of settings, arguments and the LANG variable to language, source and glass
 * preset values, and back to codes or display names. source_mode_from_name wants an exact match,
 * while the other parsers trim white space first. The recognition languages share one order, set
 * by the rows of kAsrLanguages: flags_of, the flags in AsrLangs::from_arg and the columns of the
 * two name tables are all indexed by it, so they must change together.
 */
#include "app/core/languages.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "base/unicode.h"

namespace studio {
namespace {

// One recognition language: the code goes into the argument text, the Korean name into the label.
// Unused word slots hold empty strings, which from_arg skips.
struct AsrLanguage {
  std::string_view code;
  std::string_view korean_name;
  // Lower-case words that name the language in a setting or a phone's configuration.
  std::array<std::string_view, 5> words;
};

constexpr std::array<AsrLanguage, 3> kAsrLanguages{{
    {"ko", "한국어", {"ko", "kor", "korean", "한국어", ""}},
    {"en", "영어", {"en", "eng", "english", "영어", ""}},
    {"ja", "일본어", {"ja", "jp", "jpn", "japanese", "일본어"}},
}};

// Stands in when no language is selected, so that the argument is never empty. The label below
// must name the same languages.
constexpr std::string_view kNoLanguageArg = "ko,en";
constexpr std::string_view kNoLanguageLabel = "한국어 + 영어";
constexpr size_t kShortestUiLangArg = 2;

std::array<bool, 3> flags_of(const AsrLangs& langs) {
  return {langs.ko, langs.en, langs.ja};
}

// Joins the selected languages in table order, whatever order they were chosen in. With ko and ja
// set and "," as separator the result is "ko,ja"; with none set it is empty, which is why arg and
// label test count first.
std::string join_on(const AsrLangs& langs, std::string_view separator, bool korean_names) {
  std::string joined;
  const std::array<bool, 3> flags = flags_of(langs);
  for (size_t i = 0; i < kAsrLanguages.size(); ++i) {
    if (!flags[i]) continue;
    if (!joined.empty()) joined += separator;
    joined += korean_names ? kAsrLanguages[i].korean_name : kAsrLanguages[i].code;
  }
  return joined;
}

// Changes only the bytes A to Z. The bytes of multi-byte UTF-8 characters lie outside that range
// and pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Splits at Unicode white space and at "+", "," and "/".
std::vector<std::string> split_language_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::u32string current;
  // Ends the current token. Neighbouring separators find it empty and store nothing, so "ko + en"
  // gives just "ko" and "en".
  auto flush = [&] {
    if (!current.empty()) tokens.push_back(base::from_code_points(current));
    current.clear();
  };
  for (char32_t c : base::to_code_points(text)) {
    if (base::is_white_space(c) || c == U'+' || c == U',' || c == U'/') {
      flush();
    } else {
      current.push_back(c);
    }
  }
  // The last token has no separator after it and would be lost without this call.
  flush();
  return tokens;
}

// The match is exact and case-sensitive. Callers must test for -1 before they use the result as an
// index.
int asr_language_index(std::string_view code) {
  for (size_t i = 0; i < kAsrLanguages.size(); ++i) {
    if (kAsrLanguages[i].code == code) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string_view source_mode_name(SourceMode mode) {
  switch (mode) {
    case SourceMode::Mic:
      return "mic";
    case SourceMode::System:
      return "system";
    case SourceMode::Both:
      return "both";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so compilers
  // can warn when a new enumerator is left out.
  return "both";
}

std::optional<SourceMode> source_mode_from_name(std::string_view name) {
  if (name == "mic") return SourceMode::Mic;
  if (name == "system") return SourceMode::System;
  if (name == "both") return SourceMode::Both;
  return std::nullopt;
}

std::string AsrLangs::arg() const {
  if (count() == 0) return std::string(kNoLanguageArg);
  return join_on(*this, ",", /*korean_names=*/false);
}

std::string AsrLangs::label() const {
  if (count() == 0) return std::string(kNoLanguageLabel);
  return join_on(*this, " + ", /*korean_names=*/true);
}

// Each known word only sets a flag, so order and repeats do not matter. Unknown words are ignored
// as long as one is known: "Korean/fr" selects Korean alone, while "fr" gives nothing.
std::optional<AsrLangs> AsrLangs::from_arg(std::string_view text) {
  const std::string lowered = base::to_lower(base::trim_white_space(text));
  if (lowered.empty()) return std::nullopt;
  // These two words count only as the whole text. In "auto,ko" the word "auto" is an unknown
  // token, and the result is Korean alone.
  if (lowered == "all" || lowered == "auto") return AsrLangs{true, true, true};
  std::array<bool, 3> flags{false, false, false};
  for (const std::string& raw_token : split_language_tokens(lowered)) {
    const std::string token = base::trim_white_space(raw_token);
    for (size_t i = 0; i < kAsrLanguages.size(); ++i) {
      for (std::string_view word : kAsrLanguages[i].words) {
        if (!word.empty() && token == word) flags[i] = true;
      }
    }
  }
  if (!flags[0] && !flags[1] && !flags[2]) return std::nullopt;
  return AsrLangs{flags[0], flags[1], flags[2]};
}

std::string_view TranslateLang::code() const {
  switch (value_) {
    case Off:
      return "off";
    case En:
      return "en";
    case Ja:
      return "ja";
    case Zh:
      return "zh";
    case Es:
      return "es";
    case Vi:
      return "vi";
    case Ko:
      return "ko";
  }
  return "off";
}

// Case matters here, unlike in the other two language parsers: "en" is accepted and "EN" gives
// nothing. Empty or blank text means Off and is no failure.
std::optional<TranslateLang> TranslateLang::from_code(std::string_view text) {
  const std::string code = base::trim_white_space(text);
  if (code.empty() || code == "off" || code == "none") return TranslateLang(Off);
  if (code == "zh-CN" || code == "zh-Hans") return TranslateLang(Zh);
  // Compares against code(), so the two directions cannot drift apart, but a new value must be
  // added to this list to be parsed. Off is left out because it was handled above.
  for (Value value : {En, Ja, Zh, Es, Vi, Ko}) {
    if (TranslateLang(value).code() == code) return TranslateLang(value);
  }
  return std::nullopt;
}

std::string_view UiLang::code() const {
  switch (value_) {
    case Ko:
      return "ko";
    case En:
      return "en";
    case Ja:
      return "ja";
  }
  return "ko";
}

std::string_view UiLang::variant_name() const {
  switch (value_) {
    case Ko:
      return "Ko";
    case En:
      return "En";
    case Ja:
      return "Ja";
  }
  return "Ko";
}

// Rows follow the interface language by the numeric value of value_, columns follow kAsrLanguages.
// A Japanese interface asked for "en" takes the second column of its row, "英語".
std::string_view UiLang::asr_lang_name(std::string_view code) const {
  static constexpr std::array<std::array<std::string_view, 3>, 3> kNames{{
      {"한국어", "영어", "일본어"},
      {"Korean", "English", "Japanese"},
      {"韓国語", "英語", "日本語"},
  }};
  const int index = asr_language_index(code);
  // Must come before the lookup: -1 cast to size_t would index far outside the table.
  if (index < 0) return "한국어";
  return kNames[value_][static_cast<size_t>(index)];
}

// Uses the same row and column layout as asr_lang_name, so the two tables must stay aligned.
std::string_view UiLang::asr_lang_short(std::string_view code) const {
  static constexpr std::array<std::array<std::string_view, 3>, 3> kMarks{{
      {"한", "영", "일"},
      {"KO", "EN", "JA"},
      {"韓", "英", "日"},
  }};
  const int index = asr_language_index(code);
  if (index < 0) return "KO";
  return kMarks[value_][static_cast<size_t>(index)];
}

// Only the start of the text is compared, so locale names work as well as plain codes:
// "ja_JP.UTF-8" gives Ja, and "C.UTF-8" gives nothing.
std::optional<UiLang> UiLang::from_arg(std::string_view text) {
  const std::string lowered = base::to_lower(base::trim_white_space(text));
  if (lowered.size() < kShortestUiLangArg) return std::nullopt;
  const std::string_view view = lowered;
  if (view.starts_with("ko")) return UiLang(Ko);
  if (view.starts_with("ja") || view.starts_with("jp")) return UiLang(Ja);
  if (view.starts_with("en")) return UiLang(En);
  return std::nullopt;
}

// Falls back to Korean when LANG is unset, is not valid UTF-8 or names another language, as
// "fr_FR.UTF-8" does.
UiLang UiLang::detect_system() {
  const char* lang = std::getenv("LANG");
  if (lang == nullptr || !base::is_valid_utf8(lang)) return UiLang(Ko);
  return from_arg(lang).value_or(UiLang(Ko));
}

// The stored words differ from the enumerator names. Each must be a word that
// glass_preset_from_setting maps back to the same preset, or a saved choice would change on the
// next load.
std::string_view glass_preset_setting(GlassPreset preset) {
  switch (preset) {
    case GlassPreset::QuendaLight:
      return "cream";
    case GlassPreset::QuendaDark:
      return "black";
    case GlassPreset::QuendaBlue:
      return "gold";
    case GlassPreset::ClearGlass:
      return "glass";
  }
  return "cream";
}

// Accepts more words than are written: "dark" and "blue" are read here but saved again as "black"
// and "gold". "cream" has no test of its own and reaches QuendaLight through the last return, as
// do empty and unknown texts.
GlassPreset glass_preset_from_setting(std::string_view value) {
  const std::string lowered = ascii_lower(base::trim_white_space(value));
  if (lowered == "dark" || lowered == "black") return GlassPreset::QuendaDark;
  if (lowered == "gold" || lowered == "blue") return GlassPreset::QuendaBlue;
  if (lowered == "glass" || lowered == "clear") return GlassPreset::ClearGlass;
  return GlassPreset::QuendaLight;
}

std::string_view UiLang::listening_text() const {
  switch (value_) {
    case En:
      return "Listening…";
    case Ja:
      return "聞き取り中…";
    case Ko:
      // Leaves the switch so that Korean shares the final return with values outside the
      // enumerators.
      break;
  }
  return "듣는 중…";
}

}  // namespace studio
