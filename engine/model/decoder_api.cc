// The public decoding operations of the engine: audio to text, the glossary, the text
// encoder, the cache switches and the token decoder.
#include <algorithm>
#include <chrono>

#include "engine/model/decode_rules.h"
#include "engine/model/glossary_prompt.h"
#include "engine/model/mel_fingerprint.h"
#include "engine/model/qwen_on_device_asr.h"
#include "engine/model/token_decoding.h"

namespace engine {
namespace {

constexpr size_t kMaxDecodedSamples = 256000;  // 16 s at 16 kHz

}  // namespace

// Takes no lock itself, because transcribeWithTokens() does and a std::mutex can't be locked twice
// by one thread.
QwenOnDeviceASR::TranscribeResult QwenOnDeviceASR::transcribe(std::span<const float> samples16k,
                                                              const std::string& language,
                                                              int maxNewTokens) {
  TranscribeResult result = transcribeWithTokens(samples16k, language, maxNewTokens, {}, {});
  result.tokens.clear();
  return result;
}

QwenOnDeviceASR::TranscribeResult QwenOnDeviceASR::transcribeWithTokens(
    std::span<const float> samples16k, const std::string& language, int maxNewTokens,
    std::span<const int32_t> prefixTokens, std::span<const int32_t> draftTokens) {
  // Held for the whole pass: the GPU buffers, the caches and the last-pass fields are shared by
  // the engine's calls.
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
  std::vector<float> prepared = prepareEvalAudio(samples16k);
  if (prepared.size() > kMaxDecodedSamples) {
    // Drops the oldest samples: 320000 lose their first 64000, and the latest 16 seconds are
    // decoded.
    prepared.erase(prepared.begin(),
                   prepared.end() - static_cast<std::ptrdiff_t>(kMaxDecodedSamples));
  }
  auto mel = computeChunkedMelIntoBuffer(prepared);
  if (!mel || mel->numChunks == 0 || mel->totalTokens == 0) return {};
  // The fingerprint describes the caller's samples, not the prepared ones, and is written only
  // after a usable mel pass. The middle index count / 2 is valid for a single sample too.
  const size_t count = samples16k.size();
  lastMelSampleCount_ = static_cast<int64_t>(count);
  lastMelFirstSample_ = count ? samples16k[0] : 0.0f;
  lastMelMidSample_ = count ? samples16k[count / 2] : 0.0f;
  lastMelLastSample_ = count ? samples16k[count - 1] : 0.0f;
  lastMelSampleHash_ = sampleFingerprintHash(samples16k);
  lastNumChunks_ = mel->numChunks;
  lastValidLengths_ = mel->validLengths;
  lastTotalAudioTokens_ = mel->totalTokens;
  if (!encodeAudioTowerGPU(mel->numChunks, mel->validLengths, mel->totalTokens)) return {};
  return decodeWithAudioFeatures(mel->totalTokens, language, maxNewTokens, prefixTokens,
                                 draftTokens, startNs);
}

std::vector<std::string> QwenOnDeviceASR::setGlossaryTerms(const std::vector<std::string>& terms) {
  std::lock_guard<std::mutex> guard(lock_);
  GlossarySelection selection = selectGlossaryTerms(terms);
  // An unchanged selection returns early, which saves the encoding and keeps the cached system
  // prefix.
  if (selection.hash == glossaryHash_) return glossaryTerms_;
  glossaryTerms_ = std::move(selection.kept);
  glossaryHash_ = selection.hash;
  glossaryTokenIds_ = selection.joined.empty()
                          ? std::vector<int32_t>{}
                          : encodeTextSafeForActiveEmbed(selection.joined, kGlossaryTokenBudget);
  // The cached rows were computed from the old glossary's tokens, so the next prefill must start
  // at position 0.
  hasSystemPrefixKVCache_ = false;
  if (log_)
    log_(formatGlossaryLine(glossaryTerms_.size(), glossaryTokenIds_.size(), glossaryHash_));
  return glossaryTerms_;
}

std::vector<std::string> QwenOnDeviceASR::currentGlossaryTerms() {
  std::lock_guard<std::mutex> guard(lock_);
  return glossaryTerms_;
}

// Doesn't lock, since setGlossaryTerms() calls it with the lock held.
std::vector<int32_t> QwenOnDeviceASR::encodeTextSafeForActiveEmbed(std::string_view text,
                                                                   int maxTokens) const {
  return encodeTextSafe(text, maxTokens, activeByteStringToId_);
}

void QwenOnDeviceASR::setKVQuantization(bool useInt8) {
  std::lock_guard<std::mutex> guard(lock_);
  if (useInt8 == useInt8KVCache_) return;
  useInt8KVCache_ = useInt8;
  // Each format has its own cache buffers, so after a switch the system prefix isn't in the ones
  // the next pass reads.
  hasSystemPrefixKVCache_ = false;
}

// Resets the counts alone; the rows stay in their buffers but are no longer counted as cached.
void QwenOnDeviceASR::invalidateEncoderCache() {
  std::lock_guard<std::mutex> guard(lock_);
  cachedConvChunkCount_ = 0;
  cachedFullWindowCount_ = 0;
}

std::string QwenOnDeviceASR::decodeTokens(std::span<const int32_t> ids) const {
  return decodeTokenIds(ids, idToByteString_);
}

}  // namespace engine
