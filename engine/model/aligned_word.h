// What the forced aligner hands its callers: one aligned word, and the cut the word-aligned
// split chooses. Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

struct AlignedWordItem {
  std::string word;          // as it stood in the text (split at white space)
  std::string cleanWord;     // letters, marks, numbers and apostrophes only
  double startTime = 0;      // seconds from the start of the caller's samples
  double endTime = 0;        // seconds, never before startTime
  float confidence = 0;      // mean of the two timestamp confidences, 0 to 1
  bool isMonotonic = false;  // both timestamps were in order without repair
};

struct WordAlignedSplit {
  std::string prefixText;   // the words before the cut, joined with single spaces
  int64_t splitSample = 0;  // sample index (16 kHz) at which to cut
};

}  // namespace engine
