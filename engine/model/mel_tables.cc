/*
 * Computes the constants that turn audio into mel values and give encoder rows their positions,
 * working in double precision and narrowing at the end. The free functions do the arithmetic, and
 * the class methods wrap them. buildFrontEndTables runs the wrappers and keeps the transform and
 * filter tables as float vectors, while the positions go to a device buffer in half precision. It
 * reads device_ and geometry_, so both must be set before it runs.
 */
#include "engine/model/mel_tables.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/model/asr_errors.h"
#include "engine/model/qwen_on_device_asr.h"
#include "platform/compute/half.h"

namespace engine {
namespace {

// Must equal kLogMelBaseHz / kHzPerLinearMel, 1000 / 66.67 = 15, or the linear and logarithmic
// branches would not meet at 1000 Hz.
constexpr double kLinearMelTop = 15.0;           // mel value of 1000 Hz; linear below
constexpr double kHzPerLinearMel = 200.0 / 3.0;  // Hz per mel in the linear part
constexpr double kLogMelBaseHz = 1000.0;
// Every 27 mels above 15 multiply the frequency by 6.4, so mel 42 is 6400 Hz.
const double kLogMelStep = std::log(6.4) / 27.0;  // natural log of Hz ratio per mel above 1000
constexpr double kPositionTimescale = 10000.0;

constexpr double kSlaneyNormNumerator = 2.0;

}  // namespace

DftTables windowedDftTables(int64_t nFft) {
  DftTables t;
  if (nFft < 1) return t;
  const int64_t bins = nFft / 2 + 1;
  t.cosT.resize(size_t(nFft * bins));
  t.sinT.resize(size_t(nFft * bins));
  const double twoPi = 2.0 * std::numbers::pi;
  for (int64_t n = 0; n < nFft; ++n) {
    // Dividing by nFft rather than nFft - 1 makes the window periodic. It is folded into both
    // tables, so frames need no separate windowing pass.
    double window = 0.5 - 0.5 * std::cos(twoPi * double(n) / double(nFft));
    for (int64_t k = 0; k < bins; ++k) {
      // Reduce k n modulo nFft first so the angle stays small and exact.
      double angle = twoPi * double((k * n) % nFft) / double(nFft);
      t.cosT[size_t(n * bins + k)] = float(window * std::cos(angle));
      t.sinT[size_t(n * bins + k)] = float(-window * std::sin(angle));
    }
  }
  return t;
}

double slaneyHzToMel(double hz) {
  if (hz < kLogMelBaseHz) return hz / kHzPerLinearMel;
  return kLinearMelTop + std::log(hz / kLogMelBaseHz) / kLogMelStep;
}

double slaneyMelToHz(double mel) {
  if (mel < kLinearMelTop) return mel * kHzPerLinearMel;
  return kLogMelBaseHz * std::exp((mel - kLinearMelTop) * kLogMelStep);
}

std::vector<float> slaneyMelFilterbankT(int64_t nFft, int64_t nMels, double sr, double fMin,
                                        double fMax) {
  if (nFft < 2 || nMels < 1) return {};
  const int64_t bins = nFft / 2 + 1;
  const double melLow = slaneyHzToMel(fMin), melHigh = slaneyHzToMel(fMax);
  std::vector<double> points(size_t(nMels + 2));
  for (int64_t i = 0; i < nMels + 2; ++i) {
    // Points are evenly spaced in mel, not in Hz. Two more than nMels are needed because filter m
    // spans points m to m + 2.
    double mel = melLow + (melHigh - melLow) * double(i) / double(nMels + 1);
    points[size_t(i)] = slaneyMelToHz(mel);
  }
  std::vector<float> table(size_t(bins * nMels), 0.0f);
  for (int64_t m = 0; m < nMels; ++m) {
    double lo = points[size_t(m)], mid = points[size_t(m + 1)], hi = points[size_t(m + 2)];
    // A triangle of this height has area 1: from 100 to 300 Hz the peak is 2 / 200 = 0.01.
    double norm = kSlaneyNormNumerator / (hi - lo);
    for (int64_t k = 0; k < bins; ++k) {
      double f = double(k) * sr / double(nFft);
      double rising = (f - lo) / (mid - lo), falling = (hi - f) / (hi - mid);
      // The lower slope wins and negatives clip to 0. With corners 100, 200 and 300, 150 Hz gives
      // min(0.5, 1.5) = 0.5, and 350 Hz gives 0.
      double weight = std::max(0.0, std::min(rising, falling));
      table[size_t(k * nMels + m)] = float(weight * norm);
    }
  }
  return table;
}

std::vector<float> sinusoidalPositionValues(int64_t maxPos, int64_t dModel) {
  if (maxPos < 1 || dModel < 4) return {};
  const int64_t half = dModel / 2;
  // With half - 1 as divisor, the rates run from 1 at j = 0 to exactly 1/10000 at the last j.
  const double step = std::log(kPositionTimescale) / double(half - 1);
  std::vector<float> values(size_t(maxPos * dModel), 0.0f);
  for (int64_t i = 0; i < maxPos; ++i) {
    for (int64_t j = 0; j < half; ++j) {
      double angle = double(i) * std::exp(-step * double(j));
      values[size_t(i * dModel + j)] = float(std::sin(angle));
      values[size_t(i * dModel + half + j)] = float(std::cos(angle));
    }
  }
  return values;
}

DftTables QwenOnDeviceASR::buildWindowedDFT(int64_t nFft) {
  return windowedDftTables(nFft);
}

std::vector<float> QwenOnDeviceASR::buildSlaneyMelFilterbankT(int64_t nFft, int64_t nMels,
                                                              double sr, double fMin, double fMax) {
  return slaneyMelFilterbankT(nFft, nMels, sr, fMin, fMax);
}

base::Result<BufferPtr> QwenOnDeviceASR::buildSinusoidalPosEmb(
    const platform::compute::Device& device, int64_t maxPos, int64_t dModel) {
  std::vector<float> values = sinusoidalPositionValues(maxPos, dModel);
  std::vector<platform::compute::half_bits> halves(values.size());
  platform::compute::floats_to_halves(values, halves);
  auto buffer = device.make_buffer(halves.data(), halves.size() * sizeof(halves[0]));
  if (!buffer) return std::unexpected(asrError(AsrError::kBufferAlloc, "posEmbBuffer"));
  return std::move(*buffer);
}

base::Result<void> QwenOnDeviceASR::buildFrontEndTables() {
  DftTables dft = buildWindowedDFT(kFftSize);
  dftCosT_ = std::move(dft.cosT);
  dftSinT_ = std::move(dft.sinT);
  // The upper edge is half the sample rate, which is also the frequency of the last transform bin.
  melFiltersT_ = buildSlaneyMelFilterbankT(kFftSize, kMelBands, double(kSampleRate), 0.0,
                                           double(kSampleRate) / 2.0);
  auto positions = buildSinusoidalPosEmb(*device_, kRowsPerChunk, geometry_.encDim);
  if (!positions) return std::unexpected(positions.error());
  posEmbBuffer_ = std::move(*positions);
  return base::ok();
}

}  // namespace engine
