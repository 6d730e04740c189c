/*
 * Judges trailing words by their stamp first and their sound second: decidePhantomTail walks back
 * from the last word, and isPhantom measures audio through phantomWindowRms only for a word that
 * already failed the length, order and confidence tests. The first word that is not a phantom ends
 * the walk, so a phantom in front of it stays.
 */
#include "engine/model/phantom_tail_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace engine {
namespace {

constexpr double kSampleRateHz = 16000;
constexpr int64_t kWindowMinSamples = 320;  // 20 ms
constexpr double kWindowTailSec = 0.08;

bool isPhantom(std::span<const float> samples, const AlignedWordItem& w) {
  return w.endTime - w.startTime <= kPhantomMaxLengthSec && !w.isMonotonic &&
         w.confidence < kPhantomMaxConfidence && phantomWindowRms(samples, w) < kPhantomMaxRms;
}

}  // namespace

double phantomWindowRms(std::span<const float> samples, const AlignedWordItem& word) {
  const auto count = int64_t(samples.size());
  int64_t s = int64_t(word.startTime * kSampleRateHz);
  s = std::max<int64_t>(std::min(s, count - kWindowMinSamples), 0);
  const int64_t tail = int64_t((word.endTime + kWindowTailSec) * kSampleRateHz);
  int64_t e = std::max(s + kWindowMinSamples, std::min(count, tail));
  e = std::min(e, count);  // only a clip shorter than the minimum window reaches here
  double sum = 0;
  for (int64_t i = s; i < e; ++i) sum += double(samples[size_t(i)]) * samples[size_t(i)];
  const int64_t length = e - s;
  return std::sqrt(sum / double(length < 2 ? 1 : length));
}

PhantomTailDecision decidePhantomTail(std::span<const float> samples,
                                      std::span<const AlignedWordItem> aligned) {
  PhantomTailDecision d;
  d.kept = aligned.size();
  if (aligned.empty()) return d;
  double sum = 0;
  for (const AlignedWordItem& w : aligned) sum += w.confidence;
  // Dropped words count in this mean too.
  d.meanConfidence = sum / double(aligned.size());
  while (d.kept > 1 && isPhantom(samples, aligned[d.kept - 1])) --d.kept;
  return d;
}

std::string formatPhantomLine(size_t words, double elapsedMs, double meanConfidence, size_t kept) {
  return fmt::format(
      "OnDevice GPU ForcedAligner: aligned {} words in {:.1f}ms (avgConf={:.2f}, "
      "kept={}/{})",
      words, elapsedMs, meanConfidence, kept, words);
}

}  // namespace engine
