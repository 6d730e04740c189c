/*
 * Adapts the on-device speech recogniser to the session's engine interface. The factory loads a
 * model and wraps the result; from then on the wrapper forwards its calls to one shared
 * recogniser, converting a result type or logging an error where the interface has no place for
 * it. onDeviceEngineOf goes the other way and recovers the recogniser from a session engine, so
 * that other services can use the loaded model instead of loading a second one.
 */
#include "engine/viza/session_engine.h"

#include <string_view>
#include <utility>

#include "engine/model/qwen_on_device_asr.h"
#include "engine/viza/backend_log.h"

namespace viza {
namespace {

class OnDeviceSessionEngine final : public SessionEngine {
 public:
  explicit OnDeviceSessionEngine(std::shared_ptr<engine::QwenOnDeviceASR> asr)
      : asr_(std::move(asr)) {}

  const std::string& modelDir() const override { return asr_->modelDir(); }
  bool isForcedAlignerLoaded() const override { return asr_->isForcedAlignerLoaded(); }
  bool ensureForcedAlignerLoaded(const std::string& faDir) override {
    // A load error is only logged. The answer is read back from the engine's state, so it agrees
    // with what isForcedAlignerLoaded reports next.
    base::Result<void> loaded = asr_->ensureForcedAlignerLoaded(faDir);
    if (!loaded) backendLog("forced aligner not loaded: " + loaded.error().describe());
    return asr_->isForcedAlignerLoaded();
  }
  std::vector<std::string> setGlossaryTerms(const std::vector<std::string>& terms) override {
    return asr_->setGlossaryTerms(terms);
  }
  std::string decodeTokens(std::span<const int32_t> ids) const override {
    return asr_->decodeTokens(ids);
  }
  TranscribedText transcribeWithTokens(std::span<const float> samples16k,
                                       const std::string& language, int maxNewTokens,
                                       std::span<const int32_t> prefixTokens,
                                       std::span<const int32_t> draftTokens) override {
    engine::QwenOnDeviceASR::TranscribeResult result =
        asr_->transcribeWithTokens(samples16k, language, maxNewTokens, prefixTokens, draftTokens);
    return {std::move(result.text), std::move(result.tokens)};
  }
  std::optional<engine::WordAlignedSplit> findWordAlignedSplit(std::span<const float> samples16k,
                                                               const std::string& text,
                                                               double minSec,
                                                               double maxSec) override {
    return asr_->findWordAlignedSplit(samples16k, text, minSec, maxSec);
  }
  std::string filterPhantomTailWords(std::span<const float> samples16k,
                                     const std::string& text) override {
    return asr_->filterPhantomTailWords(samples16k, text);
  }

  const std::shared_ptr<engine::QwenOnDeviceASR>& asr() const { return asr_; }

 private:
  std::shared_ptr<engine::QwenOnDeviceASR> asr_;
};

}  // namespace

SessionEngineFactory onDeviceEngineFactory() {
  return [](const std::string& modelDir, const std::optional<std::string>& kernelLibrary,
            bool useInt8KV) -> base::Result<std::shared_ptr<SessionEngine>> {
    engine::QwenOnDeviceASR::Options options;
    // Captures nothing, so the engine may keep the function after this call has returned.
    options.log = [](std::string_view line) { backendLog(line); };
    base::Result<std::shared_ptr<engine::QwenOnDeviceASR>> asr =
        engine::QwenOnDeviceASR::init(modelDir, kernelLibrary, useInt8KV, std::move(options));
    // The wrapper dereferences asr_ without a check, so a failed load has to leave here, with its
    // error unchanged, before a wrapper is built.
    if (!asr) return std::unexpected(asr.error());
    return std::make_shared<OnDeviceSessionEngine>(std::move(*asr));
  };
}

std::shared_ptr<engine::QwenOnDeviceASR> onDeviceEngineOf(const SessionEngine& sessionEngine) {
  // The pointer form of the cast gives null for another implementation, such as a scripted one,
  // where the reference form would throw. The returned shared_ptr is a copy and keeps the
  // recogniser alive even if the session engine is dropped.
  const auto* onDevice = dynamic_cast<const OnDeviceSessionEngine*>(&sessionEngine);
  return onDevice != nullptr ? onDevice->asr() : nullptr;
}

}  // namespace viza
