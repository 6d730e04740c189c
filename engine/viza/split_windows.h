// Where a long utterance may be cut and when its tail words are worth a second look: the
// search windows of the two forced splits and the quiet-tail test before the phantom-word
// filter. Thread-safety: pure functions.
#pragma once

#include <span>

namespace viza {

struct SplitWindow {
  double minSec = 0;
  double maxSec = 0;
};

// The word-aligned cut of an utterance `activeSec` long: [max(a - 5, 3.6), max(a - 0.8, 4.5)].
SplitWindow wordAlignedSplitWindow(double activeSec);
// The valley cut: [max(a - 4.6, 2.9), max(a - 0.5, 4.6)].
SplitWindow valleySplitWindow(double activeSec);

// Whether an utterance ends quietly enough that words the recogniser placed at its end may be
// invented: at least 8000 samples (0.5 s), and the plain root mean square of the last 6400
// (0.4 s) below 0.0035.
bool quietTailWantsPhantomCheck(std::span<const float> utterance16k);

}  // namespace viza
