// Per-block costs of the live session's signal processing. A block is 4000 samples (250 ms);
// "realtime_x" is how many times the work fits into the 250 ms the block lasts.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/viza/audio_dsp.h"

namespace {

constexpr size_t kBlock = 4000;
constexpr size_t kHistory = 16000;    // 1 s of system audio
constexpr size_t kLongClip = 160000;  // 10 s utterance
constexpr double kBlockSeconds = 0.25;

std::vector<float> noise(size_t n, float amplitude, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> x(n);
  for (float& v : x) v = dist(gen);
  return x;
}

void reportRealtime(benchmark::State& state) {
  state.counters["realtime_x"] =
      benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SpeechBandLevelOfBlock(benchmark::State& state) {
  const auto block = noise(kBlock, 0.1f, 1);
  for (auto _ : state) benchmark::DoNotOptimize(AudioDSP::speechBandRMS(block));
  reportRealtime(state);
}
BENCHMARK(BM_SpeechBandLevelOfBlock);

void BM_EchoSuppressionOfBlockAgainstOneSecond(benchmark::State& state) {
  const auto history = noise(kHistory, 0.2f, 2);
  std::vector<float> mic(history.end() - static_cast<std::ptrdiff_t>(kBlock + 1000),
                         history.end() - 1000);
  for (auto _ : state) {
    auto result = AudioDSP::suppressSpeakerEchoFromMic(mic, history);
    benchmark::DoNotOptimize(result.echoCoherence);
  }
  reportRealtime(state);
}
BENCHMARK(BM_EchoSuppressionOfBlockAgainstOneSecond);

void BM_ValleySearchOnTenSeconds(benchmark::State& state) {
  auto clip = noise(kLongClip, 0.1f, 3);
  for (size_t i = 100000; i < 108000; ++i) clip[i] = 0.0f;
  for (auto _ : state) benchmark::DoNotOptimize(AudioDSP::findValleySplitSample(clip));
  reportRealtime(state);
}
BENCHMARK(BM_ValleySearchOnTenSeconds);

void BM_ProsodyOfTenSeconds(benchmark::State& state) {
  const auto clip = noise(kLongClip, 0.1f, 4);
  for (auto _ : state) benchmark::DoNotOptimize(AudioDSP::computeProsody(clip, 0.05f, 0));
  reportRealtime(state);
}
BENCHMARK(BM_ProsodyOfTenSeconds);

void BM_TextPipelineOfOneLine(benchmark::State& state) {
  const std::string prev = "오늘 회의에서는 다음 분기 계획을 이야기했습니다";
  const std::string next = "계획을 이야기했습니다 그리고 예산도 검토했어요 검토했어요 검토했어요";
  const std::vector<std::string> system = {"다음 분기 계획은 다음 주에 발표됩니다",
                                           "예산 검토는 끝났습니다"};
  for (auto _ : state) {
    auto cleaned = AudioDSP::cleanHallucinations(next, 0.05f);
    benchmark::DoNotOptimize(AudioDSP::isTextEchoOfSystem(*cleaned, system));
    benchmark::DoNotOptimize(AudioDSP::stitchOverlapText(prev, *cleaned));
  }
  reportRealtime(state);
}
BENCHMARK(BM_TextPipelineOfOneLine);

}  // namespace
