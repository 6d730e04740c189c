// Echo subtraction with the correlation of the 10 ms level envelopes of mic and reference.
#include <algorithm>
#include <cmath>

#include "engine/viza/pexa.h"
#include "engine/viza/pexa_internal.h"

namespace {

constexpr int64_t kFrame = 160;               // 10 ms at 16 kHz
constexpr int64_t kMinEnvelopeSamples = 640;  // four frames
constexpr float kCorrelationEpsilon = 1e-8f;

float frameLevel(const float* x, int64_t frame) {
  return pexa::rootMeanSquare(x + frame * kFrame, kFrame);
}

// Pearson correlation of the frame levels, clipped at 0. Reads only the inputs.
float envelopeCorrelation(const float* mic, const float* ref, int64_t frames) {
  float micMean = 0.0f;
  float refMean = 0.0f;
  for (int64_t f = 0; f < frames; ++f) {
    micMean += frameLevel(mic, f);
    refMean += frameLevel(ref, f);
  }
  micMean /= static_cast<float>(frames);
  refMean /= static_cast<float>(frames);
  float cross = 0.0f;
  float micVar = 0.0f;
  float refVar = 0.0f;
  for (int64_t f = 0; f < frames; ++f) {
    const float dm = frameLevel(mic, f) - micMean;
    const float dr = frameLevel(ref, f) - refMean;
    cross += dm * dr;
    micVar += dm * dm;
    refVar += dr * dr;
  }
  return std::max(0.0f, cross / std::sqrt(micVar * refVar + kCorrelationEpsilon));
}

}  // namespace

float zelo_pexa_aec_envelope_and_subtract_f32(const float* mic, int64_t mic_count, const float* ref,
                                              int64_t ref_count, float* out, int64_t capacity,
                                              float gain) {
  const int64_t m = std::min({pexa::countOrZero(mic, mic_count), pexa::countOrZero(ref, ref_count),
                              pexa::countOrZero(out, capacity)});
  if (m <= 0) return 0.0f;
  // The correlation is taken before the output is written, so out may alias an input.
  const float correlation =
      m < kMinEnvelopeSamples ? 0.0f : envelopeCorrelation(mic, ref, m / kFrame);
  const float g = std::isfinite(gain) ? gain : 0.0f;
  for (int64_t i = 0; i < m; ++i) out[i] = pexa::finiteOr0(mic[i]) - g * pexa::finiteOr0(ref[i]);
  return correlation;
}
