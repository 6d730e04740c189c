// The constant tables of the mel front end and the encoder's position table, as plain values.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/model/audio_encoder_types.h"

namespace engine {

// Periodic Hann window times cos and -sin of 2 pi k n / nFft; nFft rows by nFft / 2 + 1.
DftTables windowedDftTables(int64_t nFft);

// Slaney-scale triangular filters with area normalisation: nFft / 2 + 1 rows (bin k at
// k sr / nFft Hz) by nMels columns. Empty for nFft < 2 or nMels < 1.
std::vector<float> slaneyMelFilterbankT(int64_t nFft, int64_t nMels, double sr, double fMin,
                                        double fMax);
double slaneyHzToMel(double hz);
double slaneyMelToHz(double mel);

// maxPos rows of dModel values: sines of the first half, cosines of the second. Empty for
// dModel < 4 (a half of one value has no frequency spread) or maxPos < 1.
std::vector<float> sinusoidalPositionValues(int64_t maxPos, int64_t dModel);

}  // namespace engine
