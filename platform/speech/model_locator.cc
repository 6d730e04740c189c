/*
 * Finds the three parts of a speech model by looking at file names and marker files, without
 * opening any of them. locate_speech_model turns a locale into a folder and hands it to
 * model_in_folder, which succeeds only if one scan fills all three paths. The first match for each
 * part is kept, and an empty string means "not found yet".
 */
#include "platform/speech/model_locator.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform::speech {
namespace fs = std::filesystem;

namespace {

// The size test comes first because the subtraction would wrap around for a name shorter than the
// suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_acoustic_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "feat.params", ec) && fs::is_regular_file(dir / "mdef", ec);
}

// Scans one folder level for the three pieces; files found directly win over sub-folders.
void scan(const fs::path& folder, SpeechModelPaths* found) {
  std::error_code ec;
  // Testing the folder itself before its entries is what gives it precedence over a sub-folder.
  if (found->acoustic_dir.empty() && is_acoustic_dir(folder)) found->acoustic_dir = folder.string();
  // With the error code, a folder that can't be opened gives an empty iteration instead of an
  // exception. Entries come in no set order, so when two dictionaries lie side by side either may
  // be picked.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(ec)) {
      if (found->acoustic_dir.empty() && is_acoustic_dir(entry.path())) {
        found->acoustic_dir = entry.path().string();
      }
      continue;
    }
    if (!entry.is_regular_file(ec)) continue;
    // The phone-loop model beside the word model is for phoneme decoding, not for words.
    const bool phone_model = name.find("-phone.") != std::string::npos;
    // "en-us-phone.lm.bin" has a fitting suffix but contains "-phone.", so it is passed over
    // whichever entry comes first.
    if (found->language_model.empty() && !phone_model &&
        (ends_with(name, ".lm.bin") || ends_with(name, ".lm") || ends_with(name, ".lm.DMP"))) {
      found->language_model = entry.path().string();
    }
    if (found->dictionary.empty() && (ends_with(name, ".dict") || ends_with(name, ".dic"))) {
      found->dictionary = entry.path().string();
    }
  }
}

}  // namespace

std::optional<SpeechModelPaths> model_in_folder(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  SpeechModelPaths found;
  scan(folder, &found);
  if (found.acoustic_dir.empty() || found.language_model.empty() || found.dictionary.empty()) {
    return std::nullopt;
  }
  return found;
}

std::optional<SpeechModelPaths> locate_speech_model(const std::string& locale_id) {
  // The identifier is joined to a folder below, so anything that could lead out of that folder is
  // refused before the path is built.
  if (locale_id.empty() || locale_id.find('/') != std::string::npos ||
      locale_id.find("..") != std::string::npos) {
    return std::nullopt;
  }
  // A variable that is set but empty counts as unset; otherwise the locale would be looked up
  // relative to the working directory.
  if (const char* user_dir = std::getenv(kModelsDirEnv); user_dir != nullptr && *user_dir) {
    // An incomplete user model does not end the search: "en-US" still falls through to the system
    // model.
    if (auto model = model_in_folder((fs::path(user_dir) / locale_id).string())) return model;
  }
  if (locale_id == "en-US") return model_in_folder(kSystemEnglishModel);
  return std::nullopt;
}

}  // namespace platform::speech
