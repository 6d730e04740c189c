// Word times of a finished line, shared out over the utterance in proportion to the length of
// each word (the aligner is not used for finished lines).
// Thread-safe (pure function).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace viza {

struct WordTime {
  std::string w;
  uint64_t startMs = 0;
  uint64_t endMs = 0;
};

// The words of `text` (split at white space) with times on the ring clock: each word gets a
// share of the utterance's length by its count of user-perceived characters, at least 80 ms of
// advance and at least 60 ms of length. Without a positive length each word counts 220 ms.
// Times saturate at the top of the clock instead of wrapping.
std::vector<WordTime> estimateWordTimes(std::string_view text, uint64_t uttStartMs,
                                        uint64_t uttEndMs);

}  // namespace viza
