/*
 * Picks the sample at which to cut an utterance by comparing the gaps between its aligned words.
 * chooseWordAlignedSplit filters the gaps by confidence, length and position, asks splitValley for
 * the quietest point around each, rejects the loud ones and ranks the rest with splitScore. The
 * winner's cut lies at or before its valley, and the words up to that boundary become the prefix
 * text. Times come in as seconds and turn into sample indexes at 16 kHz.
 */
#include "engine/model/word_aligned_split.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace engine {
namespace {

constexpr double kSampleRateHz = 16000;
constexpr double kMinWindowAboveMinSec = 0.5;
constexpr double kTailReserveSec = 0.8;
constexpr int64_t kValleyHalfWindow = 640;   // 40 ms either side
constexpr int64_t kValleyStep = 80;          // 5 ms
constexpr int64_t kCutMaxAfterEnd = 2400;    // 150 ms after the word's end
constexpr int64_t kCutPullBack = 3200;       // 0.2 s
constexpr int64_t kCutPullBackFloor = 8000;  // the pulled-back cut must stay above 0.5 s
constexpr double kGapWeight = 2;
constexpr double kConfidenceWeight = 0.25;
constexpr double kRmsWeight = 10;
// Real scores stay above about -0.3, because the gap is never negative and the rms is capped at
// 0.032, so the first candidate to pass the filters beats this.
constexpr double kNoScore = -1e9;
constexpr std::array<std::string_view, 7> kSentenceEnds = {".", "?", "!", "다", "요", "죠", "네"};

int64_t toSample(double sec) {
  return int64_t(sec * kSampleRateHz);
}

double rmsOver(std::span<const float> s, int64_t begin, int64_t end) {
  double sum = 0;
  for (int64_t i = begin; i < end; ++i) sum += double(s[size_t(i)]) * s[size_t(i)];
  return end > begin ? std::sqrt(sum / double(end - begin)) : 0;
}

// A plain byte suffix test on UTF-8: a word ending in one of the listed syllables counts without
// punctuation, while a quote after the full stop hides it.
bool endsSentence(const std::string& word) {
  return std::any_of(kSentenceEnds.begin(), kSentenceEnds.end(),
                     [&](std::string_view end) { return word.ends_with(end); });
}

std::string joinWords(std::span<const AlignedWordItem> words) {
  std::string out;
  for (const AlignedWordItem& w : words) {
    if (!out.empty()) out += ' ';
    out += w.word;
  }
  return out;
}

}  // namespace

// A gap of 0.3 s after a sentence end, with confidence 0.8 and rms 0.01, scores 0.6 + 0.35 + 0.2 -
// 0.1 = 1.05. The sentence bonus weighs as much as 0.175 s of extra pause.
double splitScore(double gapSec, const AlignedWordItem& word, float minConfidence, double rms) {
  const double bonus = endsSentence(word.word) ? kSentenceEndBonus : 0;
  return kGapWeight * gapSec + bonus + kConfidenceWeight * minConfidence - kRmsWeight * rms;
}

int64_t splitValley(std::span<const float> samples, double aSec, double bSec) {
  const auto n = int64_t(samples.size());
  const int64_t a = toSample(aSec), b = toSample(bSec);
  // p0 is the first window centre and q the limit the centres stay below, both held in by the ends
  // of the samples. For a = 16000 and b = 19200 in a long recording the centres run from 16000 to
  // 19120.
  const int64_t p0 = std::max<int64_t>(0, std::min(a - kValleyHalfWindow, n - kValleyHalfWindow)) +
                     kValleyHalfWindow;
  const int64_t q = std::max(p0, std::min(b + kValleyHalfWindow, n)) - kValleyHalfWindow;
  // Without room for a single step, as when both times are equal, the middle of the clipped span
  // serves as the valley: a = b = 16000 gives (15360 + 16640) / 2 = 16000.
  if (p0 >= q) return ((p0 - kValleyHalfWindow) + (q + kValleyHalfWindow)) / 2;
  int64_t valley = p0;
  double least = 0;
  bool first = true;
  for (int64_t p = p0; p < q; p += kValleyStep) {
    const int64_t begin = std::max<int64_t>(p - kValleyHalfWindow, 0);
    const int64_t end = std::min(p + kValleyHalfWindow, n);
    double sum = 0;
    for (int64_t i = begin; i < end; ++i) sum += std::fabs(samples[size_t(i)]);
    const double mean = end > begin ? sum / double(end - begin) : 0;
    if (first || mean < least) {
      least = mean;
      valley = p;
      first = false;
    }
  }
  return valley;
}

std::optional<SplitChoice> chooseWordAlignedSplit(std::span<const float> samples,
                                                  std::span<const AlignedWordItem> aligned,
                                                  double minSec, double maxSec) {
  const auto n = int64_t(samples.size());
  if (aligned.size() <= 2 || double(n) < minSec * kSampleRateHz) return std::nullopt;
  const double duration = double(n) / kSampleRateHz;
  // With minSec 5 and maxSec 20, a 10 s recording allows boundaries up to 9.2 s, while one of 5.6
  // s still gets the window 5 to 5.5 s.
  const double upper =
      std::min(maxSec, std::max(minSec + kMinWindowAboveMinSec, duration - kTailReserveSec));
  std::optional<SplitChoice> best;
  double bestScore = kNoScore;
  // Starting at 1 keeps at least two words before the cut, and stopping early leaves at least one
  // after it.
  for (size_t i = 1; i + 1 < aligned.size(); ++i) {
    const AlignedWordItem &left = aligned[i], &right = aligned[i + 1];
    if (!left.isMonotonic || !right.isMonotonic) continue;
    if (left.confidence < kSplitMinConfidence || right.confidence < kSplitMinConfidence) continue;
    // Words that overlap count as having no gap, never a negative one.
    const double a = left.endTime, b = std::max(a, right.startTime);
    const double gap = b - a, mid = (a + b) / 2;
    if (gap > kSplitMaxGapSec || mid < minSec || mid > upper) continue;
    const int64_t valley = splitValley(samples, a, b);
    const double rms = rmsOver(samples, std::max<int64_t>(valley - kValleyHalfWindow, 0),
                               std::min(valley + kValleyHalfWindow, n));
    if (rms > kSplitMaxValleyRms) continue;
    const double score = splitScore(gap, left, std::min(left.confidence, right.confidence), rms);
    if (score <= bestScore) continue;
    bestScore = score;
    // A word ending at 96000, the next starting at 102400 and a valley at 99200 give min(98400,
    // 102400, 99200) = 98400, which the pull-back turns into 95200. A cut of 11200 or less is not
    // pulled back.
    int64_t cut = std::min({toSample(a) + kCutMaxAfterEnd, toSample(right.startTime), valley});
    if (cut - kCutPullBack > kCutPullBackFloor) cut -= kCutPullBack;
    best = SplitChoice{{"", cut}, i, score};
  }
  // Only the winner is checked against the samples; if its cut falls outside, there is no split at
  // all, not the runner-up.
  if (!best || best->split.splitSample <= 0 || best->split.splitSample >= n) return std::nullopt;
  best->split.prefixText = joinWords(aligned.subspan(0, best->lastWord + 1));
  return best;
}

std::string formatSplitLine(size_t wordsBefore, size_t alignedCount, double cutSec,
                            double elapsedMs, const std::string& prefixText) {
  return fmt::format("OnDevice GPU ForcedAligner Split: {}/{} words at {:.2f}s in {:.1f}ms -> '{}'",
                     wordsBefore, alignedCount, cutSec, elapsedMs, prefixText);
}

}  // namespace engine
