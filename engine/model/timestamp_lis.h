// Repair of out-of-order aligner timestamps: the longest non-decreasing chain is kept, every
// run of times outside it is replaced from its kept neighbours. Thread-safe: pure function.
#pragma once

#include <span>
#include <vector>

namespace engine {

struct RepairedTimestamps {
  std::vector<double> ms;    // repaired times, whole milliseconds
  std::vector<bool> marked;  // the time was on the kept chain (in order without repair)
};

// Chain by the quadratic method (earliest predecessor wins, the chain ends at the first index
// of greatest length). A run of 3 or more between two kept times is interpolated, with one kept
// neighbour it takes that neighbour's value; a run of 1 or 2 takes the nearer neighbour's value
// (the earlier one on a tie). Results are rounded half away from zero.
RepairedTimestamps fixTimestampLIS(std::span<const double> timesMs);

}  // namespace engine
