/*
 * Loads a speech model and a media file, runs the same audio through the model more than once and
 * logs one report. runDeveloperBenchmark resolves the inputs, loads the engine, cuts the audio to
 * the limit, and then hands over to either the parity comparison or the timing run. Load problems
 * return the failure code; once a run completes, its findings are only in the log line and the
 * code is success.
 */
#include "engine/viza/developer_benchmark.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/model/model_registry.h"
#include "engine/model/qwen_on_device_asr.h"
#include "engine/services/media_audio_loader.h"
#include "engine/viza/audio_dsp.h"
#include "engine/viza/backend_log.h"
#include "engine/viza/prompt_language.h"

namespace viza {
namespace {

constexpr int32_t kSuccess = 0;
constexpr int32_t kFailure = 1;
constexpr double kSampleRate = 16000.0;
constexpr double kRealtimeFactorScale = 0.0625;  // samples / 16 per millisecond of audio
constexpr size_t kDraftTailDropped = 4;

double realtimeFactor(size_t samples, double latencyMs) {
  // 16000 samples are 1000 ms of audio, so a latency of 250 ms gives 4.0. The floor of 1 ms avoids
  // division by zero.
  return double(samples) * kRealtimeFactorScale / std::max(latencyMs, 1.0);
}

// Transcribes with KV quantization off, then on, and compares only the texts; token counts are
// reported but do not decide PASS. The setting is left on afterwards, and a DIFF still returns
// success.
int32_t runKvParity(engine::QwenOnDeviceASR& asr, const std::vector<float>& audio,
                    const std::string& language) {
  asr.setKVQuantization(false);
  asr.invalidateEncoderCache();
  auto fp16 = asr.transcribeWithTokens(audio, language, kBenchmarkMaxNewTokens);
  asr.setKVQuantization(true);
  auto int8 = asr.transcribeWithTokens(audio, language, kBenchmarkMaxNewTokens);
  backendLog(
      fmt::format("KV8_PARITY: exact={} | FP16={:.1f}ms ({} toks) '{}' | INT8={:.1f}ms ({} "
                  "toks) '{}'",
                  fp16.text == int8.text ? "PASS" : "DIFF", fp16.latencyMs, fp16.tokens.size(),
                  fp16.text, int8.latencyMs, int8.tokens.size(), int8.text));
  return kSuccess;
}

int32_t runTiming(engine::QwenOnDeviceASR& asr, const std::vector<float>& audio,
                  const std::string& language, const std::string& choice, double loadMs) {
  asr.transcribeWithTokens(audio, language, kBenchmarkMaxNewTokens);  // warm-up
  // The cold figure comes from this second call; cold here means without draft tokens, which the
  // next call passes.
  auto cold = asr.transcribeWithTokens(audio, language, kBenchmarkMaxNewTokens);
  std::vector<int32_t> drafts = cold.tokens;
  if (!drafts.empty()) {
    // Drops up to four tokens from the end but keeps at least one: 10 become 6, 3 become 1. The
    // empty check above keeps size() - 1 from wrapping.
    drafts.resize(drafts.size() - std::min(kDraftTailDropped, drafts.size() - 1));
  }
  auto cached = asr.transcribeWithTokens(audio, language, kBenchmarkMaxNewTokens, {}, drafts);
  std::optional<std::string> cleaned =
      AudioDSP::cleanHallucinations(cached.text, kBenchmarkUtteranceLevel);
  // With no cleaned text, the raw one is aligned and logged.
  const std::string text = cleaned ? *cleaned : cached.text;
  double alignMs = 0;
  size_t alignedWords = 0;
  // Without an aligner the report shows 0.0 ms and 0 words.
  if (asr.isForcedAlignerLoaded()) {
    const auto alignStart = std::chrono::steady_clock::now();
    alignedWords = asr.alignWords(audio, text).size();
    alignMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - alignStart)
            .count();
  }
  backendLog(fmt::format(
      "BENCHMARK [{}]: load={:.1f}ms, audio={:.1f}s, cold_latency={:.1f}ms ({:.1f}x realtime, "
      "{:.1f} tok/s), spec_cached_latency={:.1f}ms ({:.1f}x realtime), fa_latency={:.1f}ms ({} "
      "words)\nTEXT: {}",
      choice, loadMs, double(audio.size()) / kSampleRate, cold.latencyMs,
      realtimeFactor(audio.size(), cold.latencyMs), cold.tokPerSec, cached.latencyMs,
      realtimeFactor(audio.size(), cached.latencyMs), alignMs, alignedWords, text));
  return kSuccess;
}

}  // namespace

int32_t runDeveloperBenchmark(const BenchmarkOptions& options, bool kvParity) {
  const std::string language = parseAllowedLangs(options.language);
  const auto resolved = engine::ModelRegistry::resolveASRModelDir(options.engineChoice);
  auto audio = engine::services::MediaFileTranscriber::loadMediaAudio16k(options.mediaPath);
  if (!resolved.dir || !audio) {
    backendLog("Benchmark failed to load model or audio");
    return kFailure;
  }
  const auto loadStart = std::chrono::steady_clock::now();
  engine::QwenOnDeviceASR::Options engineOptions;
  engineOptions.log = [](std::string_view line) { backendLog(line); };
  auto asr = engine::QwenOnDeviceASR::init(*resolved.dir, engine::ModelRegistry::metallibURL(),
                                           options.kvInt8, engineOptions);
  if (!asr) {
    backendLog("Benchmark error: " + asr.error().describe());
    return kFailure;
  }
  // A missing or broken aligner only leaves the word timing out.
  if (auto faDir = engine::ModelRegistry::modelDir("fa"))
    (void)(*asr)->ensureForcedAlignerLoaded(*faDir);
  // Covers the aligner's load as well as the recognizer's; the media file was read before the
  // clock started.
  const double loadMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart)
          .count();
  std::vector<float> samples = std::move(*audio);
  // Cut before either run, so the logged audio length and realtime factors refer to the shortened
  // audio.
  if (samples.size() > kBenchmarkMaxSamples) samples.resize(kBenchmarkMaxSamples);
  if (kvParity) return runKvParity(**asr, samples, language);
  return runTiming(**asr, samples, language, options.engineChoice, loadMs);
}

}  // namespace viza
