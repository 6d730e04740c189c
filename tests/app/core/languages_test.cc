/*
 * Pins how language, appearance and source settings turn into text and are read back. Tables pair
 * each input with its expected value, and several tests also go the other way to show that written
 * text reads back unchanged. The readers are not equally lenient: speech and UI languages ignore
 * letter case, while translation codes and source names do not. Text without a known language
 * gives no value instead of a default. Some numeric enum values are fixed here too, so reordering
 * those enums fails a test.
 */
#include "app/core/languages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace studio {
namespace {

TEST(AsrLangs, ArgAndLabelOfEveryCombination) {
  struct Case {
    AsrLangs langs;
    const char* arg;
    const char* label;
  };
  // The flags stand in the order Korean, English, Japanese, and the output keeps that order. With
  // none on, both texts fall back to Korean and English, so the argument is never empty.
  const std::vector<Case> cases = {
      {{false, false, false}, "ko,en", "한국어 + 영어"},
      {{true, false, false}, "ko", "한국어"},
      {{false, true, false}, "en", "영어"},
      {{false, false, true}, "ja", "일본어"},
      {{true, true, false}, "ko,en", "한국어 + 영어"},
      {{true, false, true}, "ko,ja", "한국어 + 일본어"},
      {{false, true, true}, "en,ja", "영어 + 일본어"},
      {{true, true, true}, "ko,en,ja", "한국어 + 영어 + 일본어"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(c.langs.arg(), c.arg);
    EXPECT_EQ(c.langs.label(), c.label);
    // arg() reads back as the same flags (none on reads back as its stand-in, ko and en).
    const AsrLangs round_trip = c.langs.count() == 0 ? AsrLangs{true, true, false} : c.langs;
    EXPECT_EQ(AsrLangs::from_arg(c.langs.arg()), round_trip);
  }
}

TEST(AsrLangs, FromArgReadsLooseText) {
  struct Case {
    std::string text;
    std::optional<AsrLangs> expected;
  };
  // Commas, pluses, slashes and white space, including the ideographic space, all separate words.
  // Unknown words are skipped: "jpn / fr" gives Japanese alone, and "fr" by itself gives nothing.
  // "auto" and "all" mean every language only when they are the whole text, so "auto,ko" is just
  // Korean. Words must match in full, which is why "kore" fails.
  const std::vector<Case> cases = {
      {"KO + English/jp", AsrLangs{true, true, true}},
      {"auto", AsrLangs{true, true, true}},
      {" ALL ", AsrLangs{true, true, true}},
      {"kor", AsrLangs{true, false, false}},
      {"korean,eng", AsrLangs{true, true, false}},
      {"japanese", AsrLangs{false, false, true}},
      {"jpn / fr", AsrLangs{false, false, true}},
      {"한국어 + 일본어", AsrLangs{true, false, true}},
      {"영어", AsrLangs{false, true, false}},
      {"en\u3000ja", AsrLangs{false, true, true}},
      {",,ko,,", AsrLangs{true, false, false}},
      {"fr", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"auto,ko", AsrLangs{true, false, false}},
      {"kore", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AsrLangs::from_arg(c.text), c.expected);
  }
}

TEST(TranslateLang, Codes) {
  struct Case {
    std::string text;
    std::optional<TranslateLang::Value> expected;
  };
  // Outer spaces are trimmed but letter case counts, so " en " is read and "EN" is not. Empty text
  // means off and is not an error. Simplified Chinese tags map to zh, while "zh-TW" is refused and
  // not taken as near enough.
  const std::vector<Case> cases = {
      {"", TranslateLang::Off},     {"off", TranslateLang::Off},    {"none", TranslateLang::Off},
      {" en ", TranslateLang::En},  {"ja", TranslateLang::Ja},      {"zh", TranslateLang::Zh},
      {"zh-CN", TranslateLang::Zh}, {"zh-Hans", TranslateLang::Zh}, {"es", TranslateLang::Es},
      {"vi", TranslateLang::Vi},    {"ko", TranslateLang::Ko},      {"EN", std::nullopt},
      {"Off", std::nullopt},        {"zh-TW", std::nullopt},        {"fr", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<TranslateLang> read = TranslateLang::from_code(c.text);
    // Checked first, so that both values exist when they are compared below.
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.expected);
    }
  }
  // The position is the numeric value: off is 0 and ko is 6. A new language put in the middle
  // would shift the later ones and fail here.
  const std::vector<std::string> codes = {"off", "en", "ja", "zh", "es", "vi", "ko"};
  for (uint8_t value = 0; value < codes.size(); ++value) {
    EXPECT_EQ(TranslateLang(static_cast<TranslateLang::Value>(value)).code(), codes[value]);
  }
}

TEST(UiLang, FromArg) {
  struct Case {
    std::string text;
    std::optional<UiLang::Value> expected;
  };
  // Locale names such as "ko_KR.UTF-8" count by their language part. "C" and "POSIX" name no
  // language and give no value.
  const std::vector<Case> cases = {
      {"ko", UiLang::Ko},      {"ko_KR.UTF-8", UiLang::Ko}, {" KO ", UiLang::Ko},
      {"ja", UiLang::Ja},      {"jp", UiLang::Ja},          {"ja_JP.UTF-8", UiLang::Ja},
      {"en", UiLang::En},      {"English", UiLang::En},     {"k", std::nullopt},
      {"", std::nullopt},      {"C", std::nullopt},         {"POSIX", std::nullopt},
      {"fr_FR", std::nullopt}, {"e n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<UiLang> read = UiLang::from_arg(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.expected);
    }
  }
}

TEST(UiLang, LanguageNamesAndMarks) {
  struct Case {
    UiLang::Value ui;
    const char* code;
    const char* name;
    const char* mark;
  };
  // An unknown code gives the Korean name with the mark "KO" in every UI language. That mark
  // differs from the real Korean one in two of them: under the Korean UI, "ko" gives "한" but "zh"
  // gives "KO".
  const std::vector<Case> cases = {
      {UiLang::Ko, "ko", "한국어", "한"},   {UiLang::Ko, "en", "영어", "영"},
      {UiLang::Ko, "ja", "일본어", "일"},   {UiLang::Ko, "zh", "한국어", "KO"},
      {UiLang::En, "ko", "Korean", "KO"},   {UiLang::En, "en", "English", "EN"},
      {UiLang::En, "ja", "Japanese", "JA"}, {UiLang::En, "xx", "한국어", "KO"},
      {UiLang::Ja, "ko", "韓国語", "韓"},   {UiLang::Ja, "en", "英語", "英"},
      {UiLang::Ja, "ja", "日本語", "日"},   {UiLang::Ja, "", "한국어", "KO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(UiLang(c.ui).code()) + "/" + c.code);
    EXPECT_EQ(UiLang(c.ui).asr_lang_name(c.code), c.name);
    EXPECT_EQ(UiLang(c.ui).asr_lang_short(c.code), c.mark);
  }
}

TEST(GlassPreset, SettingNamesReadBack) {
  // The setting words cannot be worked out from the enum names (QuendaBlue is written as "gold"),
  // so each pair is spelled out and checked both ways.
  const std::vector<std::pair<GlassPreset, const char*>> written = {
      {GlassPreset::QuendaLight, "cream"},
      {GlassPreset::QuendaDark, "black"},
      {GlassPreset::QuendaBlue, "gold"},
      {GlassPreset::ClearGlass, "glass"},
  };
  for (const auto& [preset, name] : written) {
    EXPECT_EQ(glass_preset_setting(preset), name);
    EXPECT_EQ(glass_preset_from_setting(name), preset);
  }
  EXPECT_EQ(static_cast<int>(GlassPreset::ClearGlass), 3);
}

TEST(SourceMode, Names) {
  for (SourceMode mode : {SourceMode::Mic, SourceMode::System, SourceMode::Both}) {
    EXPECT_EQ(source_mode_from_name(source_mode_name(mode)), mode);
  }
  EXPECT_EQ(source_mode_name(SourceMode::Mic), "mic");
  EXPECT_EQ(static_cast<int>(SourceMode::Both), 2);
  // Source names must match exactly; a capital letter is enough to be refused.
  EXPECT_EQ(source_mode_from_name("Mic"), std::nullopt);
}

}  // namespace
}  // namespace studio
