/*
 * Checks how settings are read from and written to a key=value text file, and how the command
 * line, LANG and the memory size override or fill in what the file says. Tests build a TempHome
 * before they touch the settings, because the settings path follows HOME at the time of the call,
 * and then put a file in place or call write_setting. Reading back goes through read_view_settings
 * for the interpreted value and read_setting for the stored text. The Field functions turn one
 * setting into a string, so a single table can hold cases of different types.
 */
#include "app/core/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/view_settings.h"
#include "tests/app/core/temp_home.h"

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;

// 16 lies in the 9 to 18 band that gives korv-omega, so the cases that expect the default model
// depend on this value.
constexpr uint64_t kMemoryGib = 16;  // default engine "korv-omega"

// Binary mode keeps carriage returns, which the rewrite tests compare byte for byte. A file that
// cannot be opened gives an empty string, not an error.
std::string file_contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void put_file(const fs::path& path, const std::string& contents) {
  // A new TempHome has no Library folder, and an output stream does not create folders. The
  // temporary stream closes at the end of its statement, so the text is written out before the
  // code under test reads it.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

using Field = std::function<std::string(const ViewSettings&)>;

const Field kSource = [](const ViewSettings& s) { return std::string(source_mode_name(s.source)); };
const Field kUiLang = [](const ViewSettings& s) { return std::string(s.ui_lang.code()); };
const Field kAsr = [](const ViewSettings& s) { return s.asr_langs.arg(); };
const Field kTranslate = [](const ViewSettings& s) { return std::string(s.translate_lang.code()); };
const Field kLocalOnly = [](const ViewSettings& s) {
  return std::string(setting_bool_text(s.local_only));
};
const Field kAutoSave = [](const ViewSettings& s) {
  return std::string(setting_bool_text(s.auto_save_history));
};
const Field kFollowTail = [](const ViewSettings& s) {
  return std::string(setting_bool_text(s.follow_tail));
};
const Field kPrivateHud = [](const ViewSettings& s) {
  return std::string(setting_bool_text(s.private_hud));
};
const Field kModel = [](const ViewSettings& s) { return s.model; };
// The preset is compared by the name used in the file, so an alias shows up as its main name: DARK
// becomes black.
const Field kPreset = [](const ViewSettings& s) {
  return std::string(glass_preset_setting(s.glass_preset));
};

struct ReadCase {
  std::string file;  // settings file contents
  Field field;
  std::string expected;
};

// Values are trimmed, but a space before the equals sign makes a different key, so "source
// =system" sets nothing. The first of two equal keys wins: mic followed by system reads as mic. An
// empty value depends on the key: source= gives the default both, while translate= turns
// translation off.
TEST(Settings, EveryKeyReadsWithItsRule) {
  const std::vector<ReadCase> cases = {
      // Defaults of an empty file (interface language: LANG unset gives Korean).
      {"", kSource, "both"},
      {"", kUiLang, "ko"},
      {"", kAsr, "ko,en"},
      {"", kTranslate, "en"},
      {"", kLocalOnly, "true"},
      {"", kAutoSave, "true"},
      {"", kFollowTail, "true"},
      {"", kPrivateHud, "false"},
      {"", kModel, "korv-omega"},
      {"", kPreset, "cream"},
      // source: exact, case-sensitive names after trimming.
      {"source=system\n", kSource, "system"},
      {"source=mic\n", kSource, "mic"},
      {"source= mic \r\n", kSource, "mic"},
      {"source=MIC\n", kSource, "both"},
      {"source=\n", kSource, "both"},
      {"source=speaker\n", kSource, "both"},
      {"source=mic\nsource=system\n", kSource, "mic"},
      {"sources=mic\nsource =system\n", kSource, "both"},
      // ui_lang
      {"ui_lang=en\n", kUiLang, "en"},
      {"ui_lang=ja\r\n", kUiLang, "ja"},
      {"ui_lang=jp\n", kUiLang, "ja"},
      {"ui_lang=fr\n", kUiLang, "ko"},
      {"ui_lang=\n", kUiLang, "ko"},
      // asr_lang
      {"asr_lang=ko,en,ja\n", kAsr, "ko,en,ja"},
      {"asr_lang=ja\n", kAsr, "ja"},
      {"asr_lang=KO + English/jp\n", kAsr, "ko,en,ja"},
      {"asr_lang=auto\n", kAsr, "ko,en,ja"},
      {"asr_lang=fr\n", kAsr, "ko,en"},
      {"asr_lang=\n", kAsr, "ko,en"},
      // translate: unknown falls back to English, empty means off.
      {"translate=ja\n", kTranslate, "ja"},
      {"translate=none\n", kTranslate, "off"},
      {"translate=off\n", kTranslate, "off"},
      {"translate=\n", kTranslate, "off"},
      {"translate=zh-Hans\n", kTranslate, "zh"},
      {"translate=EN\n", kTranslate, "en"},
      {"translate=fr\n", kTranslate, "en"},
      // Switches that default on: only "0", "off", "false" turn them off.
      {"local_only=false\n", kLocalOnly, "false"},
      {"local_only=0\n", kLocalOnly, "false"},
      {"local_only=off\r\n", kLocalOnly, "false"},
      {"local_only=False\n", kLocalOnly, "true"},
      {"local_only=no\n", kLocalOnly, "true"},
      {"local_only=\n", kLocalOnly, "true"},
      {"auto_save_history=false\n", kAutoSave, "false"},
      {"auto_save_history=OFF\n", kAutoSave, "true"},
      {"follow_tail=0\n", kFollowTail, "false"},
      {"follow_tail=yes\n", kFollowTail, "true"},
      // The switch that defaults off: only "1", "on", "true" turn it on.
      {"private_hud=true\n", kPrivateHud, "true"},
      {"private_hud=1\n", kPrivateHud, "true"},
      {"private_hud=on\n", kPrivateHud, "true"},
      {"private_hud=TRUE\n", kPrivateHud, "false"},
      {"private_hud=\n", kPrivateHud, "false"},
      // model: kept when not empty.
      {"model=apple-ane\n", kModel, "apple-ane"},
      {"model=  korv-omega-fa \r\n", kModel, "korv-omega-fa"},
      {"model=\n", kModel, "korv-omega"},
      {"model=   \n", kModel, "korv-omega"},
      // preset: ASCII case-insensitive.
      {"preset=DARK\n", kPreset, "black"},
      {"preset=black\n", kPreset, "black"},
      {"preset=gold\n", kPreset, "gold"},
      {"preset=Blue\n", kPreset, "gold"},
      {"preset=glass\n", kPreset, "glass"},
      {"preset=clear\n", kPreset, "glass"},
      {"preset=liquid\n", kPreset, "cream"},
      {"preset=neon\n", kPreset, "cream"},
      {"preset=\n", kPreset, "cream"},
      // A whole CR LF file with blank lines.
      {"source=mic\r\n\r\ntranslate=vi\r\nmodel=zor-u6\r\n", kTranslate, "vi"},
      {"source=mic\r\n\r\ntranslate=vi\r\nmodel=zor-u6\r\n", kModel, "zor-u6"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE("file: " + c.file);
    // A new home for each row keeps one row's file from deciding the next. The argument list has
    // just the program name, so no --source option takes part.
    TempHome home;
    put_file(home.settings_file(), c.file);
    const ViewSettings settings = read_view_settings(std::vector<std::string>{"app"}, kMemoryGib);
    EXPECT_EQ(c.field(settings), c.expected);
  }
}

TEST(Settings, MissingFileGivesEveryDefault) {
  TempHome home;
  const ViewSettings settings = read_view_settings(std::vector<std::string>{"app"}, kMemoryGib);
  EXPECT_EQ(settings.source, SourceMode::Both);
  // The three flags stand for Korean, English and Japanese, which is the ko,en of an empty file.
  EXPECT_EQ(settings.asr_langs, (AsrLangs{true, true, false}));
  EXPECT_EQ(settings.translate_lang, TranslateLang::En);
  EXPECT_EQ(settings.ui_lang, UiLang::Ko);
  EXPECT_TRUE(settings.local_only);
  EXPECT_TRUE(settings.auto_save_history);
  EXPECT_TRUE(settings.follow_tail);
  EXPECT_FALSE(settings.private_hud);
  EXPECT_EQ(settings.glass_preset, GlassPreset::QuendaLight);
  EXPECT_EQ(settings.model, "korv-omega");
  EXPECT_FALSE(fs::exists(home.settings_file())) << "the default is not written back";
}

TEST(Settings, DefaultEngineFollowsMemorySize) {
  for (uint64_t gib = 0; gib <= 32; ++gib) {
    SCOPED_TRACE(gib);
    // Memory below 9 gives the lite model, 9 to 18 korv-omega, and 19 or more korv-omega-fa. The
    // loop walks each whole number, so both edges, 8 to 9 and 18 to 19, are covered.
    const char* expected = gib < 9 ? "korv-omega-lite" : gib < 19 ? "korv-omega" : "korv-omega-fa";
    EXPECT_EQ(model_for_memory(gib), expected);
  }
  TempHome home;
  EXPECT_EQ(read_view_settings(std::vector<std::string>{"app"}, 8).model, "korv-omega-lite");
  EXPECT_EQ(read_view_settings(std::vector<std::string>{"app"}, 24).model, "korv-omega-fa");
}

// The file holds mic, so a row that expects Mic shows the option being passed over, as when its
// value is missing or unknown. The first --source settles the matter: loud is unknown, and the
// system after it is not tried.
TEST(Settings, CommandLineSourceWinsAndIsNotWritten) {
  struct Case {
    std::vector<std::string> args;
    SourceMode expected;
  };
  const std::vector<Case> cases = {
      {{"app", "--source", "system"}, SourceMode::System},
      {{"app", "--lang", "x", "--source", " both "}, SourceMode::Both},
      {{"app", "--source", "speaker"}, SourceMode::Mic},
      {{"app", "--source"}, SourceMode::Mic},
      {{"app", "--source", "loud", "--source", "system"}, SourceMode::Mic},
      {{"--source", "system"}, SourceMode::Mic},  // the program name is not an argument
      {{"app", "source", "system"}, SourceMode::Mic},
  };
  for (const Case& c : cases) {
    TempHome home;
    put_file(home.settings_file(), "source=mic\n");
    EXPECT_EQ(read_view_settings(c.args, kMemoryGib).source, c.expected);
    EXPECT_EQ(file_contents(home.settings_file()), "source=mic\n");
  }
}

// The start of LANG decides, whatever its case: EN and en_US.UTF-8 both give English. An unset or
// empty LANG, a lone e, French and bytes that are not UTF-8 give Korean.
TEST(Settings, InterfaceLanguageFromLang) {
  struct Case {
    std::optional<std::string> lang;
    UiLang expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, UiLang::Ko},  {"C", UiLang::Ko},           {"ja_JP.UTF-8", UiLang::Ja},
      {"en_US.UTF-8", UiLang::En}, {"ko_KR.UTF-8", UiLang::Ko}, {"jp", UiLang::Ja},
      {"EN", UiLang::En},          {"e", UiLang::Ko},           {"", UiLang::Ko},
      {"fr_FR.UTF-8", UiLang::Ko}, {"\xFF\xFE", UiLang::Ko},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang.value_or("(unset)"));
    TempHome home;
    // TempHome has just unset LANG, so the row's value must be set after it is built. The real
    // LANG comes back when home is destroyed.
    home.lang().set(c.lang);
    EXPECT_EQ(UiLang::detect_system(), c.expected);
    EXPECT_EQ(read_view_settings(std::vector<std::string>{"app"}, kMemoryGib).ui_lang, c.expected);
    // A stored interface language wins over LANG; an unknown one falls back to it.
    put_file(home.settings_file(), "ui_lang=en\n");
    EXPECT_EQ(read_view_settings(std::vector<std::string>{"app"}, kMemoryGib).ui_lang, UiLang::En);
    put_file(home.settings_file(), "ui_lang=xx\n");
    EXPECT_EQ(read_view_settings(std::vector<std::string>{"app"}, kMemoryGib).ui_lang, c.expected);
  }
}

// value is the text that is stored, and expected is what reading makes of it. They differ when the
// stored text has no meaning: fr is written for translate as it stands but reads as en.
struct WriteCase {
  std::string_view key;
  std::string value;
  Field field;
  std::string expected;
};

TEST(Settings, EveryKeyWrittenReadsBack) {
  std::vector<WriteCase> cases = {
      {kSettingSource, "system", kSource, "system"},
      {kSettingSource, "mic", kSource, "mic"},
      {kSettingUiLang, "en", kUiLang, "en"},
      {kSettingAsrLang, AsrLangs{true, false, true}.arg(), kAsr, "ko,ja"},
      {kSettingLocalOnly, "false", kLocalOnly, "false"},
      {kSettingPrivateHud, "true", kPrivateHud, "true"},
      {kSettingAutoSaveHistory, "false", kAutoSave, "false"},
      {kSettingModel, "zor-u6", kModel, "zor-u6"},
      {kSettingModel, "", kModel, "korv-omega"},
      {kSettingFollowTail, "false", kFollowTail, "false"},
      {kSettingTranslate, "fr", kTranslate, "en"},
  };
  // Each code must survive its own parser, including the one for Off, whose word off has to read
  // back as off rather than as an unknown language, which would become en.
  for (TranslateLang::Value lang :
       {TranslateLang::Off, TranslateLang::En, TranslateLang::Ja, TranslateLang::Zh,
        TranslateLang::Es, TranslateLang::Vi, TranslateLang::Ko}) {
    const std::string code(TranslateLang(lang).code());
    cases.push_back({kSettingTranslate, code, kTranslate, code});
  }
  for (UiLang::Value lang : {UiLang::Ko, UiLang::En, UiLang::Ja}) {
    const std::string code(UiLang(lang).code());
    cases.push_back({kSettingUiLang, code, kUiLang, code});
  }
  for (GlassPreset preset : {GlassPreset::QuendaLight, GlassPreset::QuendaDark,
                             GlassPreset::QuendaBlue, GlassPreset::ClearGlass}) {
    const std::string text(glass_preset_setting(preset));
    cases.push_back({kSettingPreset, text, kPreset, text});
  }
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TempHome home;
    write_setting(c.key, c.value);
    EXPECT_EQ(file_contents(home.settings_file()), std::string(c.key) + "=" + c.value + "\n");
    // read_setting returns the raw text, fr and not en, and an empty model comes back as an empty
    // string rather than as no value.
    EXPECT_EQ(read_setting(c.key), c.value);
    EXPECT_EQ(c.field(read_view_settings(std::vector<std::string>{"app"}, kMemoryGib)), c.expected);
  }
}

// Old lines for the key are dropped and the new one is added last. In the third row both model
// lines and the blank lines go, and source=mic gains the line end it lacked. Kept lines hold on to
// their CR LF, though the new line ends in a plain LF. Keys match whole, so models=a stays.
TEST(Settings, RewriteKeepsOtherLinesAndMovesTheKeyToTheEnd) {
  struct Case {
    std::string before;
    std::string key;
    std::string value;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"", "model", "x", "model=x\n"},
      {"model=a\nsource=mic\n", "model", "b", "source=mic\nmodel=b\n"},
      {"model=a\nmodel=c\n\n  \nsource=mic", "model", "b", "source=mic\nmodel=b\n"},
      {"source=mic\r\n\r\nlocal_only=false\r\n", "preset", "gold",
       "source=mic\r\nlocal_only=false\r\npreset=gold\n"},
      {"models=a\nmodel=b\n", "model", "", "models=a\nmodel=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    TempHome home;
    // An empty before means that no file or folder exists, so the write has to create both.
    if (!c.before.empty()) put_file(home.settings_file(), c.before);
    write_setting(c.key, c.value);
    EXPECT_EQ(file_contents(home.settings_file()), c.after);
  }
  TempHome home;
  write_setting("model", "a");
  write_setting("source", "mic");
  write_setting("model", "b");
  EXPECT_EQ(file_contents(home.settings_file()), "source=mic\nmodel=b\n");
  EXPECT_EQ(read_setting("model"), "b");
}

// A refused write leaves the file as it was; nothing is trimmed or escaped to make it fit, even
// for a lone trailing line break. A key with an equals sign is refused too: a=b with value c would
// read back as key a with value b=c.
TEST(Settings, LineBreaksCannotInjectAnotherKey) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"model", "x\nlocal_only=false"},
      {"model", "x\rlocal_only=false"},
      {"model", "x\n"},
      {"model\nlocal_only", "false"},
      {"local_only=false\nmodel", "x"},
      {"", "x"},
      {"a=b", "c"},
  };
  for (const auto& [key, value] : refused) {
    SCOPED_TRACE(key + "=" + value);
    TempHome home;
    put_file(home.settings_file(), "source=mic\n");
    write_setting(key, value);
    EXPECT_EQ(file_contents(home.settings_file()), "source=mic\n");
    EXPECT_TRUE(read_view_settings(std::vector<std::string>{"app"}, kMemoryGib).local_only);
  }
}

TEST(Settings, ReplacesTheFileAtomically) {
  TempHome home;
  put_file(home.settings_file(), "source=mic\n");
  // A second name for the old file keeps the old contents when the write replaces the file
  // instead of rewriting it in place.
  const fs::path old_name = home.home() / "old-settings";
  // The link sits in the home folder and not beside the settings file, because the loop below
  // accepts nothing but settings.txt in that folder.
  fs::create_hard_link(home.settings_file(), old_name);
  write_setting("model", "x");
  EXPECT_EQ(file_contents(home.settings_file()), "source=mic\nmodel=x\n");
  EXPECT_EQ(file_contents(old_name), "source=mic\n");
  for (const fs::directory_entry& entry :
       fs::directory_iterator(home.settings_file().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "settings.txt") << "a temporary file was left behind";
  }
}

// A write has to read the old lines in order to keep them. When that read fails, writing anyway
// would leave just model=x, 8 bytes in place of more than two million, so the write must do
// nothing.
TEST(Settings, UnreadableFileIsNeverWiped) {
  TempHome home;
  // Far larger than any settings file: read as unreadable.
  std::string huge = "source=mic\n" + std::string(size_t{2} << 20, '#') + "\n";
  put_file(home.settings_file(), huge);
  EXPECT_EQ(read_setting("source"), std::nullopt);
  write_setting("model", "x");
  EXPECT_EQ(file_contents(home.settings_file()).size(), huge.size());
}

TEST(Settings, NoHomeMeansNoSettings) {
  TempHome home;
  put_file(home.settings_file(), "source=mic\n");
  const fs::path previous_folder = fs::current_path();
  // With the current folder at the temporary HOME, a path made relative from an empty HOME
  // would land on the very file checked below.
  fs::current_path(home.home());
  for (const std::optional<std::string>& value :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(value ? "HOME empty" : "HOME unset");
    // This changes HOME over the value TempHome set and puts that value back at the end of each
    // pass, before the file is checked.
    ScopedEnv no_home("HOME", value);
    EXPECT_EQ(settings_path(), std::nullopt);
    EXPECT_EQ(app_support_dir(), std::nullopt);
    EXPECT_EQ(read_setting("source"), std::nullopt);
    write_setting("source", "system");
    EXPECT_EQ(read_view_settings(std::vector<std::string>{"app"}, kMemoryGib).source,
              SourceMode::Both);
  }
  // The temporary folder is about to be removed, and later tests may run in the same process, so
  // the current folder must be put back first.
  fs::current_path(previous_folder);
  EXPECT_EQ(file_contents(home.settings_file()), "source=mic\n");
}

TEST(Settings, PathIsUnderHome) {
  TempHome home;
  EXPECT_EQ(settings_path(), home.settings_file().string());
}

}  // namespace
}  // namespace studio
