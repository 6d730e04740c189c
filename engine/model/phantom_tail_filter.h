// Which trailing words of a decoded utterance nobody said: words the aligner could only place
// as zero-length, out-of-order, low-confidence stamps over near-silent audio. A pure function
// over the samples and the aligned words, so callers and tests hand it any alignment.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "engine/model/aligned_word.h"

namespace engine {

inline constexpr size_t kPhantomMinWords = 3;        // two words or fewer are never filtered
inline constexpr int64_t kPhantomMinSamples = 8000;  // 0.5 s
inline constexpr double kPhantomMaxLengthSec = 0.001;
inline constexpr float kPhantomMaxConfidence = 0.16f;
inline constexpr double kPhantomMaxRms = 0.002;

struct PhantomTailDecision {
  size_t kept = 0;            // leading words to keep (at least 1 when there are words)
  double meanConfidence = 0;  // over all aligned words
};

// Root mean square of the word's window: from its start (limited to [0, count - 320]) to
// max(start + 320, min(count, end + 0.08 s)); the sum divides by the length (by 1 below 2).
double phantomWindowRms(std::span<const float> samples, const AlignedWordItem& word);

// Scans from the last word back while the word is a phantom, never past the first word.
PhantomTailDecision decidePhantomTail(std::span<const float> samples,
                                      std::span<const AlignedWordItem> aligned);

// "OnDevice GPU ForcedAligner: aligned <W> words in <ms>ms (avgConf=<c>, kept=<K>/<W>)"
std::string formatPhantomLine(size_t words, double elapsedMs, double meanConfidence, size_t kept);

}  // namespace engine
