// PocketSphinx behind the SpeechRecognizer interface. Decoding runs in chunks on the task's own
// thread, so a cancel (e.g. a caller's time limit) stops a long file and the text so far stays.
#pragma once

#include <memory>
#include <string>

#include "platform/speech/model_locator.h"
#include "platform/speech/speech_recognizer.h"

namespace platform::speech {

inline constexpr int kModelSampleRate = 16000;
// One chunk of audio fed to the decoder between cancel checks and partial results.
inline constexpr size_t kChunkSamples = kModelSampleRate / 2;  // 500 ms  // 500 ms

std::unique_ptr<SpeechRecognizer> make_pocketsphinx_recognizer(SpeechModelPaths model);

}  // namespace platform::speech
