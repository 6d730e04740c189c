/*
 * Repairs a time series in two passes: the first marks the longest non-decreasing chain, the
 * second fills the gaps between marked times. Filling reads the untouched input, and rounding
 * waits until the end, so no rounded value feeds an interpolation.
 */
#include "engine/model/timestamp_lis.h"

#include <cmath>
#include <cstddef>
#include <optional>

namespace engine {
namespace {

constexpr size_t kShortRun = 2;  // runs up to this length copy a neighbour, longer ones blend
constexpr ptrdiff_t kNoPredecessor = -1;

}  // namespace

RepairedTimestamps fixTimestampLIS(std::span<const double> t) {
  const size_t n = t.size();
  RepairedTimestamps out;
  out.ms.assign(t.begin(), t.end());
  out.marked.assign(n, false);
  if (n == 0) return out;

  std::vector<size_t> length(n, 1);
  std::vector<ptrdiff_t> predecessor(n, kNoPredecessor);
  for (size_t j = 1; j < n; ++j) {
    for (size_t k = 0; k < j; ++k) {
      // Equal times may share a chain. For 10, 50, 20, 30 the lengths become 1, 2, 2, 3, so 10,
      // 20, 30 stay and 50 becomes 10, the earlier of two equally near neighbours.
      if (t[k] <= t[j] && length[k] + 1 > length[j]) {
        length[j] = length[k] + 1;
        predecessor[j] = ptrdiff_t(k);
      }
    }
  }
  size_t end = 0;
  for (size_t j = 1; j < n; ++j) {
    if (length[j] > length[end]) end = j;
  }
  for (ptrdiff_t i = ptrdiff_t(end); i != kNoPredecessor; i = predecessor[size_t(i)])
    out.marked[size_t(i)] = true;

  for (size_t begin = 0; begin < n;) {
    if (out.marked[begin]) {
      ++begin;
      continue;
    }
    size_t stop = begin;
    while (stop < n && !out.marked[stop]) ++stop;
    const size_t runLength = stop - begin;
    std::optional<double> before, after;
    // The time before a run is on the chain, because the previous run was consumed up to its
    // marked end.
    if (begin > 0) before = t[begin - 1];
    if (stop < n) after = t[stop];
    for (size_t r = 0; r < runLength; ++r) {
      const size_t index = begin + r;
      double value;
      if (before && after && runLength > kShortRun) {
        // Three times between 100 and 200 become 125, 150 and 175.
        value = *before + (*after - *before) * double(r + 1) / double(runLength + 1);
      } else if (before && after) {
        const size_t toBefore = index - (begin - 1), toAfter = stop - index;
        value = toBefore <= toAfter ? *before : *after;
      } else {
        value = before ? *before : *after;  // the chain is never empty, so one exists
      }
      out.ms[index] = value;
    }
    begin = stop;
  }
  for (double& v : out.ms) v = std::round(v);
  return out;
}

}  // namespace engine
