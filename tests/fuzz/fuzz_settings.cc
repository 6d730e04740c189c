// The window's settings file reader. The fuzzer's bytes are the settings file (up to a 0xFF byte;
// what follows is a value to store). Every key reads as the trimmed value of its first line, or
// nothing; reading the view's settings changes nothing on disk; storing a value reads it back
// trimmed and leaves every other key reading as before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/settings.h"
#include "app/core/view_settings.h"
#include "base/unicode.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const std::vector<std::string> kKeys = {std::string(studio::kSettingSource),
                                        std::string(studio::kSettingUiLang),
                                        std::string(studio::kSettingAsrLang),
                                        std::string(studio::kSettingLocalOnly),
                                        std::string(studio::kSettingTranslate),
                                        std::string(studio::kSettingPrivateHud),
                                        std::string(studio::kSettingAutoSaveHistory),
                                        std::string(studio::kSettingModel),
                                        std::string(studio::kSettingFollowTail),
                                        std::string(studio::kSettingPreset),
                                        "x",
                                        "source=mic"};

// The first line "key=..." of the file, a "\r" before its line feed removed, value trimmed.
std::optional<std::string> model_read(std::string_view file, std::string_view key) {
  while (!file.empty()) {
    const size_t newline = file.find('\n');
    std::string_view line = file.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return base::trim_white_space(line.substr(key.size() + 1));
    }
    if (newline == std::string_view::npos) break;
    file.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("HOME", fuzz::scratch_dir().c_str(), 1);
  std::filesystem::create_directories(*studio::app_support_dir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const size_t split = input.find('\xff');
  const std::string_view file = input.substr(0, split);
  const std::string_view value =
      split == std::string_view::npos ? std::string_view("v") : input.substr(split + 1);
  const std::string path = *studio::settings_path();
  fuzz::write_file(path, file);

  std::vector<std::optional<std::string>> before;
  for (const std::string& key : kKeys) {
    before.push_back(studio::read_setting(key));
    FUZZ_CHECK(before.back() == model_read(file, key), key);
  }

  const std::vector<std::string> args = {"caption_studio"};
  const studio::ViewSettings view = studio::read_view_settings(args, size % 64);
  FUZZ_CHECK(!view.model.empty(), "no engine chosen");
  FUZZ_CHECK(fuzz::read_file(path) == file, "reading the view's settings changed the file");

  const std::string& key = kKeys[size % kKeys.size()];
  studio::write_setting(key, value);
  const bool refused =
      key.find('=') != std::string::npos || value.find_first_of("\r\n") != std::string_view::npos;
  const std::string after_file = fuzz::read_file(path);
  if (refused) {
    FUZZ_CHECK(after_file == file, "a refused write changed the file");
    return 0;
  }
  FUZZ_CHECK(studio::read_setting(key) == base::trim_white_space(value),
             key + "=" + std::string(value));
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key || kKeys[i].starts_with(key + "=")) continue;
    FUZZ_CHECK(studio::read_setting(kKeys[i]) == before[i],
               "writing " + key + " changed " + kKeys[i]);
  }
  return 0;
}
