// Where a long, still running utterance may be cut: at a word boundary with a real pause
// inside a time window, preferring sentence ends and quiet valleys. A pure function over the
// samples and the aligned words, so callers and tests hand it any alignment.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "engine/model/aligned_word.h"

namespace engine {

inline constexpr float kSplitMinConfidence = 0.22f;
inline constexpr double kSplitMaxGapSec = 0.85;
inline constexpr double kSplitMaxValleyRms = 0.032;
inline constexpr double kSentenceEndBonus = 0.35;

struct SplitChoice {
  WordAlignedSplit split;
  size_t lastWord = 0;  // index of the last word before the cut
  double score = 0;
};

// The score of the boundary after `word`: 2 gap + bonus + 0.25 min confidence - 10 rms.
double splitScore(double gapSec, const AlignedWordItem& word, float minConfidence, double rms);

// The valley sample between times a and b (seconds): the first position, in steps of 80
// samples, of the least mean absolute sample over a 1280-sample window.
int64_t splitValley(std::span<const float> samples, double aSec, double bSec);

// The best boundary of `aligned` within [minSec, min(maxSec, max(minSec + 0.5, D - 0.8))], or
// nothing (fewer than 3 words, fewer samples than minSec, no candidate, a cut outside the
// samples).
std::optional<SplitChoice> chooseWordAlignedSplit(std::span<const float> samples,
                                                  std::span<const AlignedWordItem> aligned,
                                                  double minSec, double maxSec);

// "OnDevice GPU ForcedAligner Split: <i+1>/<n> words at <s>s in <ms>ms -> '<prefix>'"
std::string formatSplitLine(size_t wordsBefore, size_t alignedCount, double cutSec,
                            double elapsedMs, const std::string& prefixText);

}  // namespace engine
