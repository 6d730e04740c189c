// Recognises one file with the system recogniser for a locale and waits for the outcome.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/speech/speech_recognizer.h"
#include "tools/system_dictation/bench_result.h"

namespace dictation {

// How long one file may take before the task is cancelled and its text so far is used.
inline constexpr std::chrono::milliseconds kRecognitionLimit{25000};
inline constexpr const char* kTimeoutError = "timeout (25s)";

using RecognizerFactory =
    std::function<std::unique_ptr<platform::speech::SpeechRecognizer>(const std::string& locale)>;

struct RecognizeOptions {
  RecognizerFactory makeRecognizer = platform::speech::make_speech_recognizer;
  std::chrono::milliseconds limit = kRecognitionLimit;
};

// Never fails: every problem ends up in the result's `error`, and only when no text arrived.
BenchResult recognizeFile(const std::string& path, const std::string& localeId, bool onDevice,
                          const RecognizeOptions& options = {});

}  // namespace dictation
