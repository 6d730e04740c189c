// Speech-band level, complex magnitudes and the emphasis measure.
#include <algorithm>
#include <cmath>

#include "engine/viza/pexa.h"
#include "engine/viza/pexa_internal.h"

namespace {

// Below this many samples the unflagged level is the plain root mean square: too short for the
// high-pass to settle.
constexpr int64_t kMinFilteredSamples = 16;
// Emphasis looks at 50 ms windows.
constexpr int64_t kEmphasisWindow = 800;
// The baseline divides the peak, so it is held at or above this value; zero would divide by zero
// and a negative one would flip the sign.
constexpr float kMinEmphasisBaseline = 0.01f;
// Together with the scale this sets the span of the result: a peak-to-baseline ratio of 1.05 gives
// 0, and 3.25 gives (3.25 - 1.05) / 2.2 = 1.
constexpr float kEmphasisOffset = 1.05f;
constexpr float kEmphasisScale = 2.2f;

// Sum of squares of the speech-band filter's output over samples 1 .. n - 1 (y0 is 0).
float filteredSumOfSquares(const float* x, int64_t n) {
  float y = 0.0f;
  float prev = pexa::finiteOr0(x[0]);
  float sum = 0.0f;
  for (int64_t i = 1; i < n; ++i) {
    const float cur = pexa::finiteOr0(x[i]);
    // The filter follows differences between neighbouring samples, so a constant offset in the
    // signal adds nothing to the sum.
    y = pexa::kSpeechBandPole * (y + cur - prev);
    sum += y * y;
    prev = cur;
  }
  return sum;
}

}  // namespace

float zelo_pexa_speech_band_rms_f32(const float* samples, int64_t n, int32_t always_filter) {
  n = pexa::countOrZero(samples, n);
  if (n <= 0) return 0.0f;
  // One sample has no neighbour to difference, so the filtered level is 0, while the unflagged
  // level is its magnitude.
  if (n == 1) return always_filter != 0 ? 0.0f : std::fabs(pexa::finiteOr0(samples[0]));
  if (n >= kMinFilteredSamples || always_filter != 0) {
    // The filter yields n - 1 outputs. The flagged level divides by that count, the unflagged one
    // also counts the zero y0: for 16 samples, 15 against 16.
    const float divisor = static_cast<float>(always_filter != 0 ? n - 1 : n);
    return std::sqrt(filteredSumOfSquares(samples, n) / divisor);
  }
  return pexa::rootMeanSquare(samples, n);
}

int64_t zelo_pexa_complex_mag_sq_f32(const float* re, int64_t re_count, const float* im,
                                     int64_t im_count, float* out, int64_t capacity) {
  // The shortest count bounds the loop, so unequal lengths truncate the result.
  const int64_t m = std::min({pexa::countOrZero(re, re_count), pexa::countOrZero(im, im_count),
                              pexa::countOrZero(out, capacity)});
  for (int64_t i = 0; i < m; ++i) {
    const float r = pexa::finiteOr0(re[i]);
    const float q = pexa::finiteOr0(im[i]);
    out[i] = r * r + q * q;
  }
  return m;
}

float zelo_pexa_prosody_emphasis_f32(const float* samples, int64_t n, float* level_out,
                                     int64_t level_capacity, float baseline) {
  n = pexa::countOrZero(samples, n);
  const bool canWriteLevel = level_out != nullptr && level_capacity >= 1;
  if (n < 1) {
    if (canWriteLevel) *level_out = 0.0f;
    return 0.0f;
  }
  const float level = zelo_pexa_speech_band_rms_f32(samples, n, 0);
  if (canWriteLevel) *level_out = level;
  // Starting from the overall level gives input shorter than one window a peak too. A partial last
  // window is skipped: 2000 samples give windows at 0 and 800, and the last 400 count through the
  // level alone.
  float peak = level;
  for (int64_t start = 0; start + kEmphasisWindow <= n; start += kEmphasisWindow) {
    peak = std::max(peak, pexa::rootMeanSquare(samples + start, kEmphasisWindow));
  }
  // NaN needs its own test because std::max returns its first argument when the comparison fails,
  // which would pass the NaN on.
  const float floor =
      std::isnan(baseline) ? kMinEmphasisBaseline : std::max(baseline, kMinEmphasisBaseline);
  const float emphasis = (peak / floor - kEmphasisOffset) / kEmphasisScale;
  return std::clamp(emphasis, 0.0f, 1.0f);
}
