/*
 * Runs one recognition and blocks until it ends or the time limit passes. The update handler and
 * the waiting caller share an Outcome under its mutex, and whichever sets done first settles the
 * text and error. The caller then copies both out and tears the task down.
 */
#include "tools/system_dictation/recognize_file.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace dictation {
namespace {

// What the handler thread hands to the waiting caller.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done_signal;
  std::string text;                  // guarded by mutex
  std::optional<std::string> error;  // guarded by mutex
  bool done = false;                 // guarded by mutex
};

}  // namespace

BenchResult recognizeFile(const std::string& path, const std::string& localeId, bool onDevice,
                          const RecognizeOptions& options) {
  BenchResult result;
  result.file = std::filesystem::path(path).filename().string();
  result.mode = onDevice ? kModeOnDevice : kModeDefault;
  result.locale = localeId;

  std::unique_ptr<platform::speech::SpeechRecognizer> recognizer = options.makeRecognizer(localeId);
  if (!recognizer) {
    // This early return leaves on_device_supported false and elapsed_ms 0.
    result.error = fmt::format("SFSpeechRecognizer({}) unavailable", localeId);
    return result;
  }
  const bool supported = recognizer->supports_on_device();

  auto outcome = std::make_shared<Outcome>();
  const auto started = std::chrono::steady_clock::now();
  // Without on-device support the flag passed is false, though mode still records the request.
  auto task = recognizer->recognize_file(
      path, onDevice && supported, [outcome](const platform::speech::RecognitionUpdate& update) {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        if (outcome->done) return;
        // An error update without text keeps the partial text received earlier.
        if (!update.text.empty() || update.error.empty()) outcome->text = update.text;
        if (!update.error.empty()) {
          // Text outranks an error: "hello" followed by a failure reports "hello" and no error.
          if (outcome->text.empty()) outcome->error = update.error;
          outcome->done = true;
        } else if (update.is_final) {
          outcome->done = true;
        }
        if (outcome->done) outcome->done_signal.notify_all();
      });

  {
    std::unique_lock<std::mutex> lock(outcome->mutex);
    const bool finished =
        outcome->done_signal.wait_for(lock, options.limit, [&] { return outcome->done; });
    if (!finished) {
      outcome->done = true;  // later deliveries are ignored
      if (outcome->text.empty()) outcome->error = kTimeoutError;
    }
    result.text = outcome->text;
    result.error = outcome->error;
  }
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // The lock is released by now; joining while holding it could deadlock with a handler waiting
  // for the mutex. Elapsed time is already taken, so teardown is not counted.
  task->cancel();
  task.reset();  // joins the recogniser's thread

  result.on_device_supported = supported;
  result.elapsed_ms = roundToHundredths(elapsed);
  return result;
}

}  // namespace dictation
