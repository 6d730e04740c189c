// The recognition engine as the live session uses it, behind an interface so that the session
// can run on the on-device engine or, in tests, on a scripted one.
// Thread-safety: implementations serialise their own calls (the on-device engine holds its
// lock for every decode and glossary change), so any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/model/aligned_word.h"

namespace engine {
class QwenOnDeviceASR;
}

namespace viza {

struct TranscribedText {
  std::string text;
  std::vector<int32_t> tokens;
};

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;
  // The model folder the engine was built from.
  virtual const std::string& modelDir() const = 0;
  virtual bool isForcedAlignerLoaded() const = 0;
  // Loads the forced aligner from `faDir`; false when it cannot (the engine stays usable).
  virtual bool ensureForcedAlignerLoaded(const std::string& faDir) = 0;
  // Returns the terms in use afterwards (cleaned, deduplicated, capped).
  virtual std::vector<std::string> setGlossaryTerms(const std::vector<std::string>& terms) = 0;
  // The text of token ids as the decoder writes it, ill-formed UTF-8 as U+FFFD.
  virtual std::string decodeTokens(std::span<const int32_t> ids) const = 0;
  // Never fails: a decode that cannot run gives the empty result.
  virtual TranscribedText transcribeWithTokens(std::span<const float> samples16k,
                                               const std::string& language, int maxNewTokens,
                                               std::span<const int32_t> prefixTokens,
                                               std::span<const int32_t> draftTokens) = 0;
  // The words before a cut at a pause inside [minSec, maxSec] and the sample to cut at (inside
  // (0, samples)), or nothing: no aligner, no such pause, or an alignment that cannot run.
  virtual std::optional<engine::WordAlignedSplit> findWordAlignedSplit(
      std::span<const float> samples16k, const std::string& text, double minSec, double maxSec) = 0;
  // `text` without the trailing words that the aligner places as phantoms over near silence;
  // unchanged when nothing can be judged.
  virtual std::string filterPhantomTailWords(std::span<const float> samples16k,
                                             const std::string& text) = 0;
};

// Builds an engine from a model folder, the kernel library (nullopt: the built-in one) and the
// key/value cache choice. Fails with the engine's own load error.
using SessionEngineFactory = std::function<base::Result<std::shared_ptr<SessionEngine>>(
    const std::string& modelDir, const std::optional<std::string>& kernelLibrary, bool useInt8KV)>;

// The factory of the on-device engine; its diagnostics go to backendLog.
SessionEngineFactory onDeviceEngineFactory();

// The on-device engine behind a session engine made by onDeviceEngineFactory, else null
// (for the services that share the live engine).
std::shared_ptr<engine::QwenOnDeviceASR> onDeviceEngineOf(const SessionEngine& sessionEngine);

}  // namespace viza
