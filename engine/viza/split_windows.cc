/*
 * Derives both cut windows from the utterance length alone and measures how loud its last samples
 * are, with no state kept between calls.
 */
#include "engine/viza/split_windows.h"

#include <algorithm>
#include <cmath>

namespace viza {
namespace {

// The word-aligned cut leaves the last 0.8 s for the aligner to see a following word.
constexpr double kWordWindowBackSec = 5.0;
constexpr double kWordWindowMinSec = 3.6;
constexpr double kWordWindowTailSec = 0.8;
constexpr double kWordWindowMaxFloorSec = 4.5;
constexpr double kValleyWindowBackSec = 4.6;
constexpr double kValleyWindowMinSec = 2.9;
constexpr double kValleyWindowTailSec = 0.5;
constexpr double kValleyWindowMaxFloorSec = 4.6;

constexpr size_t kPhantomMinSamples = 8000;   // 0.5 s
constexpr size_t kPhantomTailSamples = 6400;  // 0.4 s
constexpr double kQuietTailRms = 0.0035;

}  // namespace

SplitWindow wordAlignedSplitWindow(double activeSec) {
  // At 7 s this gives 3.6 (the floor, as 7 - 5 is only 2) to 6.2. Both the offsets and the floors
  // keep minSec below maxSec for any length.
  return {std::max(activeSec - kWordWindowBackSec, kWordWindowMinSec),
          std::max(activeSec - kWordWindowTailSec, kWordWindowMaxFloorSec)};
}

SplitWindow valleySplitWindow(double activeSec) {
  return {std::max(activeSec - kValleyWindowBackSec, kValleyWindowMinSec),
          std::max(activeSec - kValleyWindowTailSec, kValleyWindowMaxFloorSec)};
}

bool quietTailWantsPhantomCheck(std::span<const float> utterance16k) {
  // Must come before last(), which is undefined on a span shorter than the 6400 samples asked for.
  if (utterance16k.size() < kPhantomMinSamples) return false;
  double sumOfSquares = 0;
  for (const float sample : utterance16k.last(kPhantomTailSamples)) {
    sumOfSquares += static_cast<double>(sample) * sample;
  }
  return std::sqrt(sumOfSquares / static_cast<double>(kPhantomTailSamples)) < kQuietTailRms;
}

}  // namespace viza
