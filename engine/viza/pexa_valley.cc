// Valley split: the quietest stretch of the speech-band envelope in the allowed range.
#include <algorithm>
#include <cmath>

#include "engine/viza/pexa.h"
#include "engine/viza/pexa_internal.h"

namespace {

// Start offset of the window of `width` values with the smallest sum among the starts
// from..to (inclusive); a later window must be strictly smaller to win. The running sum is kept
// in double so that sliding over a long envelope does not drift.
int64_t quietestWindow(const float* env, int64_t from, int64_t to, int64_t width) {
  double sum = 0.0;
  for (int64_t i = from; i < from + width; ++i) sum += env[i];
  double bestSum = sum;
  int64_t best = from;
  for (int64_t start = from + 1; start <= to; ++start) {
    sum += static_cast<double>(env[start + width - 1]) - static_cast<double>(env[start - 1]);
    if (sum < bestSum) {
      bestSum = sum;
      best = start;
    }
  }
  return best;
}

}  // namespace

int64_t zelo_pexa_find_valley_split_f32(const float* samples, int64_t n, float* scratch,
                                        int64_t scratch_len, uint64_t sample_rate, double min_sec,
                                        double max_sec) {
  if (samples == nullptr || n <= 0) return n;
  const pexa::ValleyBounds b = pexa::valleyBounds(n, sample_rate, min_sec, max_sec);
  if (!b.searchable || pexa::countOrZero(scratch, scratch_len) < b.length()) return n;

  // Envelope: magnitude of the high-passed signal over the search range.
  const int64_t len = b.length();
  float prev = pexa::finiteOr0(samples[b.first > 0 ? b.first - 1 : 0]);
  float y = 0.0f;
  for (int64_t i = 0; i < len; ++i) {
    const float x = pexa::finiteOr0(samples[b.first + i]);
    y = (y + x - prev) * pexa::kSpeechBandPole;
    scratch[i] = std::fabs(y);
    prev = x;
  }

  const int64_t w = b.window;
  const int64_t best = quietestWindow(scratch, 0, len - w, w);

  // Within the middle half of the quietest window, centre on the quietest short stretch.
  const int64_t u = b.refineWindow;
  const int64_t quarter = w / 4;
  const int64_t threeQuarters = (3 * w) / 4;
  int64_t offset = best + w / 2;
  if (threeQuarters - quarter > u) {
    offset = quietestWindow(scratch, best + quarter, best + threeQuarters - u, u) + u / 2;
  }
  return std::min(b.first + std::max<int64_t>(offset, 1), n);
}
