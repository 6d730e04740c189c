// Finished lines as the live session keeps them for replay and clip export.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace viza {

struct WordTimestampRecord {
  std::string word;
  uint64_t startMs = 0;
  uint64_t endMs = 0;
};

// Times are on the session's ring clock (samples written / 16).
struct RingUtteranceRecord {
  uint64_t startMs = 0;
  uint64_t endMs = 0;  // at least startMs + 100
  std::string speaker;
  std::string text;
  std::string translation;
  std::vector<WordTimestampRecord> words;  // empty for live lines
};

}  // namespace viza
