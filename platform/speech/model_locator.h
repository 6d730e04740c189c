// Where the recogniser's models live. A model is an acoustic-model folder (it holds
// "feat.params" and "mdef"), a language model ("*.lm.bin", "*.lm" or "*.lm.DMP") and a
// pronunciation dictionary ("*.dict" or "*.dic").
#pragma once

#include <optional>
#include <string>

namespace platform::speech {

struct SpeechModelPaths {
  std::string acoustic_dir;
  std::string language_model;
  std::string dictionary;
};

// Environment variable naming a folder with one sub-folder per locale identifier
// ("ko-KR/", "ja-JP/", ...), each laid out as above (files directly inside or one level down).
inline constexpr const char* kModelsDirEnv = "SYSTEM_DICTATION_MODELS";
// The distribution's US English model.
inline constexpr const char* kSystemEnglishModel = "/usr/share/pocketsphinx/model/en-us";

// Looks up the model for a locale: the user's folder first, then, for "en-US", the system model.
// A locale identifier with "/" or ".." is never used as a path.
std::optional<SpeechModelPaths> locate_speech_model(const std::string& locale_id);

// Finds a model laid out in one folder; nullopt when a piece is missing.
std::optional<SpeechModelPaths> model_in_folder(const std::string& folder);

}  // namespace platform::speech
