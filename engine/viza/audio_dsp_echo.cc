// Speaker echo in the microphone: find the system audio's lag, subtract it, judge coherence.
#include "engine/viza/audio_dsp_echo.h"

#include <algorithm>
#include <cmath>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/pexa.h"
#include "engine/viza/pexa_internal.h"

namespace AudioDSP {

namespace {

constexpr size_t kMinMicSamples = 320;  // 20 ms
constexpr float kSilentHistoryRms = 0.002f;
constexpr float kSilentMicRms = 0.0005f;
constexpr int64_t kLagRange = 3200;  // 200 ms of lags
constexpr int64_t kCoarseStep = 16;
// As wide as the coarse step, so the fine search covers all offsets between the coarse best and
// its neighbours on both sides.
constexpr int64_t kFineRadius = 16;
constexpr float kGainLimit = 2.5f;
constexpr float kEpsilon = 1e-8f;
constexpr float kEnvelopeWeight = 0.85f;

std::vector<float> finiteCopy(std::span<const float> samples) {
  std::vector<float> copy(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) copy[i] = pexa::finiteOr0(samples[i]);
  return copy;
}

}  // namespace

namespace detail {

// A larger offset means more recent system audio. With 4000 microphone samples and 16000 of
// history, lastLag is 12000, the coarse search runs from 8800 to 12000 in steps of 16, and the
// fine one tries up to 33 offsets around the winner. The absolute value lets an echo of inverted
// polarity match too.
int64_t findEchoLag(std::span<const float> mic, std::span<const float> history) {
  const auto len = static_cast<int64_t>(mic.size());
  const int64_t lastLag = static_cast<int64_t>(history.size()) - len;
  if (lastLag < 0) return 0;
  auto score = [&](int64_t k) {
    return std::fabs(pexa::dotProduct(mic.data(), history.data() + k, len));
  };
  int64_t best = std::max<int64_t>(0, lastLag - kLagRange);
  float bestScore = score(best);
  for (int64_t k = best + kCoarseStep; k <= lastLag; k += kCoarseStep) {
    const float s = score(k);
    if (s > bestScore) {
      bestScore = s;
      best = k;
    }
  }
  // Held apart from best, which the fine loop changes, so the window stays centred on the coarse
  // winner. Its end is cut to lastLag because a later offset would read past the history.
  const int64_t coarse = best;
  const int64_t fineEnd = std::min(coarse + kFineRadius, lastLag);
  for (int64_t k = std::max<int64_t>(0, coarse - kFineRadius); k <= fineEnd; ++k) {
    const float s = score(k);
    if (s > bestScore) {
      bestScore = s;
      best = k;
    }
  }
  return best;
}

}  // namespace detail

EchoSuppression suppressSpeakerEchoFromMic(std::span<const float> micBlock,
                                           std::span<const float> sysHistory) {
  EchoSuppression result;
  // Filled before the early returns, so they hand back the block as it came, except that
  // non-finite samples are 0.
  result.cleaned = finiteCopy(micBlock);
  const size_t len = micBlock.size();
  // The size test also guarantees findEchoLag() a history at least as long as the block.
  if (len < kMinMicSamples || sysHistory.size() < len) return result;
  if (rms(sysHistory) < kSilentHistoryRms || rms(micBlock) < kSilentMicRms) return result;

  const int64_t lag = detail::findEchoLag(micBlock, sysHistory);
  const float* mic = micBlock.data();
  const float* ref = sysHistory.data() + lag;
  const auto n = static_cast<int64_t>(len);
  const float xy = pexa::dotProduct(mic, ref, n);
  const float rr = pexa::sumOfSquares(ref, n);
  const float mm = pexa::sumOfSquares(mic, n);
  // Least-squares gain of the reference within the microphone block: if the block is exactly half
  // the reference, xy is 0.5 * rr and the gain is 0.5. The epsilon avoids a division by zero, and
  // the clamp limits how strongly a quiet reference is scaled up.
  const float gain = std::clamp(xy / (rr + kEpsilon), -kGainLimit, kGainLimit);
  const float envelope =
      zelo_pexa_aec_envelope_and_subtract_f32(mic, n, ref, n, result.cleaned.data(), n, gain);
  // Normalised by both energies, so loudness cancels out: with rr = 1, mm = 0.25 and xy = 0.5 this
  // is 0.5 / 0.5 = 1.
  const float correlation = std::fabs(xy) / std::sqrt(rr * mm + kEpsilon);
  // The envelope counts at a discount, so 0.9 contributes 0.765 and wins only over a lower
  // correlation.
  result.echoCoherence = std::max(correlation, kEnvelopeWeight * envelope);
  return result;
}

}  // namespace AudioDSP
