/*
 * Runs each recognition as a task with its own thread and its own decoder. The thread loads the
 * audio as 16 kHz mono, converts it to 16-bit samples, and feeds it to PocketSphinx chunk by
 * chunk, passing changed partial texts to the handler. The run ends with one final text, with one
 * error, or silently after a cancel. The atomic cancel flag is the only state that the caller and
 * the thread both change.
 */
#include "platform/speech/pocketsphinx_recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/speech/audio_file_reader.h"

namespace platform::speech {
namespace {

constexpr float kInt16Scale = 32767.0f;

// The library logs every step to stderr; nobody reads that, so keep it quiet once.
void silence_library_log() {
  // The log target is set for the whole process, so the flag is static and later recognisers skip
  // the call.
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

std::vector<int16_t> to_int16(const std::vector<float>& samples) {
  std::vector<int16_t> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), [](float s) {
    // Clamping must come before scaling: 1.2 would give 39320, which does not fit in 16 bits. In
    // range, 0.5 gives 16383.5 and rounds to 16384, while -1.0 gives -32767, so the lowest value,
    // -32768, is not produced.
    return static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * kInt16Scale));
  });
  return out;
}

// Owns the PocketSphinx configuration and decoder for one run. Copying is disabled because two
// owners would free the same pointers twice.
class Decoder {
 public:
  // A failure does not throw. It leaves decoder_ null, so callers must test get() before using it.
  explicit Decoder(const SpeechModelPaths& model) {
    config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic_dir.c_str(), "-lm",
                          model.language_model.c_str(), "-dict", model.dictionary.c_str(),
                          // Synthetic and gated audio holds runs of exact zeros; without a
                          // little noise their log energies sink and whole words are lost.
                          "-samprate", "16000", "-dither", "yes", nullptr);
    if (config_ != nullptr) decoder_ = ps_init(config_);
  }
  // Either pointer can be null after a failed construction, hence the separate tests.
  ~Decoder() {
    if (decoder_ != nullptr) ps_free(decoder_);
    if (config_ != nullptr) cmd_ln_free_r(config_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  ps_decoder_t* get() const { return decoder_; }

 private:
  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* decoder_ = nullptr;
};

// The returned text belongs to the decoder, so it is copied before more audio is processed. No
// hypothesis yet gives an empty string.
std::string hypothesis(ps_decoder_t* decoder) {
  int32 score = 0;
  const char* hyp = ps_get_hyp(decoder, &score);
  return hyp != nullptr ? std::string(hyp) : std::string();
}

class PocketsphinxTask final : public RecognitionTask {
 public:
  // The thread gets its own model, path and handler by move, so the task does not depend on the
  // recogniser that made it.
  PocketsphinxTask(SpeechModelPaths model, std::string path,
                   std::function<void(const RecognitionUpdate&)> handler)
      : thread_([this, model = std::move(model), path = std::move(path),
                 handler = std::move(handler)] { run(model, path, handler); }) {}

  // Joining guarantees that no handler call is running or will follow once the destructor returns.
  // The handler itself must therefore not destroy the task, since a thread cannot join itself.
  ~PocketsphinxTask() override {
    cancel();
    thread_.join();
  }

  // Relaxed order is enough because the flag publishes no other data; the thread only has to see
  // it eventually.
  void cancel() override { cancelled_.store(true, std::memory_order_relaxed); }

 private:
  void run(const SpeechModelPaths& model, const std::string& path,
           const std::function<void(const RecognitionUpdate&)>& handler) {
    // Reading the file and loading the model do not look at the cancel flag; it is first tested at
    // the first chunk, and errors up to there are still delivered.
    auto samples = read_audio_file_mono(path, kModelSampleRate);
    if (!samples) {
      handler({.text = "", .is_final = false, .error = samples.error().message});
      return;
    }
    Decoder decoder(model);
    if (decoder.get() == nullptr) {
      handler({.text = "", .is_final = false, .error = "The speech model could not be loaded"});
      return;
    }
    const std::vector<int16_t> pcm = to_int16(*samples);
    if (ps_start_utt(decoder.get()) < 0) {
      handler({.text = "", .is_final = false, .error = "The recogniser could not start"});
      return;
    }
    std::string last_text;
    // The last chunk may be short: 20000 samples go in as 8000, 8000 and 4000.
    for (size_t at = 0; at < pcm.size(); at += kChunkSamples) {
      if (cancelled_.load(std::memory_order_relaxed)) return;
      const size_t n = std::min(kChunkSamples, pcm.size() - at);
      // The two FALSE arguments ask for the search to run on this chunk now and say that it is not
      // the whole utterance. That is what makes a partial hypothesis available after each chunk.
      if (ps_process_raw(decoder.get(), pcm.data() + at, n, FALSE, FALSE) < 0) {
        handler({.text = "", .is_final = false, .error = "The recogniser failed on the audio"});
        return;
      }
      std::string text = hypothesis(decoder.get());
      // Silence or an unchanged guess produces no update, so the handler sees a partial text only
      // when it differs from the one before.
      if (!text.empty() && text != last_text) {
        last_text = text;
        handler({.text = std::move(text), .is_final = false, .error = ""});
      }
    }
    // Closing the utterance lets the decoder finish its search, so the text is fetched again
    // afterwards and may differ from the last partial one.
    ps_end_utt(decoder.get());
    // Catches a cancel that came during the last chunk, which the loop has no further turn to
    // notice.
    if (cancelled_.load(std::memory_order_relaxed)) return;
    std::string text = hypothesis(decoder.get());
    if (text.empty()) {
      handler({.text = "", .is_final = false, .error = "No speech detected"});
      return;
    }
    handler({.text = std::move(text), .is_final = true, .error = ""});
  }

  std::atomic<bool> cancelled_{false};
  std::thread thread_;  // last member: starts once the rest is built
};

class PocketsphinxRecognizer final : public SpeechRecognizer {
 public:
  explicit PocketsphinxRecognizer(SpeechModelPaths model) : model_(std::move(model)) {
    silence_library_log();
  }

  bool supports_on_device() const override { return true; }

  std::unique_ptr<RecognitionTask> recognize_file(
      const std::string& path, bool /*require_on_device: always on the device*/,
      std::function<void(const RecognitionUpdate&)> handler) override {
    // model_ is copied for each task, so one recogniser can start several.
    return std::make_unique<PocketsphinxTask>(model_, path, std::move(handler));
  }

 private:
  SpeechModelPaths model_;
};

}  // namespace

std::unique_ptr<SpeechRecognizer> make_pocketsphinx_recognizer(SpeechModelPaths model) {
  return std::make_unique<PocketsphinxRecognizer>(std::move(model));
}

// A null result means that no complete model was found. A model that is found but can't be loaded
// shows up later, as an error from the task.
std::unique_ptr<SpeechRecognizer> make_speech_recognizer(const std::string& locale_id) {
  auto model = locate_speech_model(locale_id);
  if (!model) return nullptr;
  return make_pocketsphinx_recognizer(std::move(*model));
}

}  // namespace platform::speech
