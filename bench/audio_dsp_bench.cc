// Per-block costs of the live session's signal processing. A block is 4000 samples (250 ms);
// "block_pct" is the wall time of one call in percent of the 250 ms the block lasts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engine/viza/audio_dsp.h"

namespace {

// Sample counts are at 16 kHz: 4000 / 16000 = 0.25 s, so kBlock and kBlockSeconds must change
// together.
constexpr size_t kBlock = 4000;
constexpr size_t kHistory = 16000;    // 1 s of system audio
constexpr size_t kLongClip = 160000;  // 10 s utterance
constexpr double kBlockSeconds = 0.25;

// Uniform noise from a fixed seed, so repeated runs measure the same samples.
std::vector<float> noise(size_t n, float amplitude, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> x(n);
  for (float& v : x) v = dist(gen);
  return x;
}

constexpr double kPercent = 100.0;

// Runs `work` once per benchmark iteration and reports its share of a block's duration.
template <typename Work>
void timeAgainstBlock(benchmark::State& state, Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) work();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // The sum over the whole loop is divided by the iteration count: 1000 calls in 1 s give 100 * 1
  // / 0.25 = 400, reported as 0.4. The 10 s clips are held against one block too, so 100 there
  // means 250 ms a call.
  state.counters["block_pct"] = benchmark::Counter(kPercent * elapsed.count() / kBlockSeconds,
                                                   benchmark::Counter::kAvgIterations);
}

void BM_SpeechBandLevelOfBlock(benchmark::State& state) {
  const auto block = noise(kBlock, 0.1f, 1);
  timeAgainstBlock(state, [&] { benchmark::DoNotOptimize(AudioDSP::speechBandRMS(block)); });
}
BENCHMARK(BM_SpeechBandLevelOfBlock);

void BM_EchoSuppressionOfBlockAgainstOneSecond(benchmark::State& state) {
  const auto history = noise(kHistory, 0.2f, 2);
  // The mic block is an exact copy of history samples 11000 to 14999: pure echo, ending 1000
  // samples (62.5 ms) before the newest system audio.
  std::vector<float> mic(history.end() - static_cast<std::ptrdiff_t>(kBlock + 1000),
                         history.end() - 1000);
  timeAgainstBlock(state, [&] {
    auto result = AudioDSP::suppressSpeakerEchoFromMic(mic, history);
    benchmark::DoNotOptimize(result.echoCoherence);
  });
}
BENCHMARK(BM_EchoSuppressionOfBlockAgainstOneSecond);

void BM_ValleySearchOnTenSeconds(benchmark::State& state) {
  auto clip = noise(kLongClip, 0.1f, 3);
  // Silence from 6.25 s to 6.75 s gives the search a clear valley in otherwise even noise.
  for (size_t i = 100000; i < 108000; ++i) clip[i] = 0.0f;
  timeAgainstBlock(state, [&] { benchmark::DoNotOptimize(AudioDSP::findValleySplitSample(clip)); });
}
BENCHMARK(BM_ValleySearchOnTenSeconds);

void BM_ProsodyOfTenSeconds(benchmark::State& state) {
  const auto clip = noise(kLongClip, 0.1f, 4);
  timeAgainstBlock(state,
                   [&] { benchmark::DoNotOptimize(AudioDSP::computeProsody(clip, 0.05f, 0)); });
}
BENCHMARK(BM_ProsodyOfTenSeconds);

void BM_TextPipelineOfOneLine(benchmark::State& state) {
  const std::string prev = "오늘 회의에서는 다음 분기 계획을 이야기했습니다";
  // Opens with the last two words of prev, an overlap for the stitching, and ends with one word
  // three times over, repetition for the cleaning.
  const std::string next = "계획을 이야기했습니다 그리고 예산도 검토했어요 검토했어요 검토했어요";
  const std::vector<std::string> system = {"다음 분기 계획은 다음 주에 발표됩니다",
                                           "예산 검토는 끝났습니다"};
  timeAgainstBlock(state, [&] {
    // Both later calls take the cleaned text, so one iteration costs all three stages in sequence.
    auto cleaned = AudioDSP::cleanHallucinations(next, 0.05f);
    benchmark::DoNotOptimize(AudioDSP::isTextEchoOfSystem(*cleaned, system));
    benchmark::DoNotOptimize(AudioDSP::stitchOverlapText(prev, *cleaned));
  });
}
BENCHMARK(BM_TextPipelineOfOneLine);

}  // namespace
