// The system speech recogniser as the companion tools see it: made per locale, it recognises a
// whole audio file and reports results through a handler on its own serial callback thread.
// On Linux the recogniser is PocketSphinx, which always runs on the device.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace platform::speech {

// One delivery from a running recognition: a (partial or final) transcription, or an error.
struct RecognitionUpdate {
  std::string text;  // best transcription so far; empty when none
  bool is_final = false;
  std::string error;  // non-empty: recognition failed with this description
};

// Handle of a running recognition. Cancelling stops delivery at the next chunk boundary.
// Destroying the handle cancels and waits for the callback thread. Thread-safe.
class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  virtual void cancel() = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;

  // Whether this locale's recogniser runs entirely on the device.
  virtual bool supports_on_device() const = 0;

  // Starts recognising the audio file at `path`. The handler runs on the recogniser's serial
  // thread, once per update, until one update is final or carries an error (or cancel()).
  virtual std::unique_ptr<RecognitionTask> recognize_file(
      const std::string& path, bool require_on_device,
      std::function<void(const RecognitionUpdate&)> handler) = 0;
};

// Makes the recogniser for a locale identifier such as "en-US"; nullptr when the machine has no
// model for it. Models: the distribution's US English model, plus one folder per locale under
// the folder named by SYSTEM_DICTATION_MODELS (see model_locator.h).
std::unique_ptr<SpeechRecognizer> make_speech_recognizer(const std::string& locale_id);

}  // namespace platform::speech
