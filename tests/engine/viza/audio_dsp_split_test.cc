// Valley split of long utterances.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/pexa.h"
#include "tests/engine/viza/audio_dsp_signals.h"

namespace {

using audio_dsp_test::whiteNoise;

constexpr float kSpeechAmplitude = 0.1f;

// Noise standing for speech with a silent stretch [fromSec, toSec).
std::vector<float> clipWithPause(double seconds, double fromSec, double toSec, int rate,
                                 uint32_t seed = 11) {
  auto x = whiteNoise(static_cast<size_t>(seconds * rate), kSpeechAmplitude, seed);
  audio_dsp_test::silence(x, static_cast<size_t>(fromSec * rate),
                          static_cast<size_t>(toSec * rate));
  return x;
}

TEST(ValleySplit, ThreeSecondsHasNoRoomForASplit) {
  const auto x = clipWithPause(3.0, 1.5, 2.0, 16000);
  EXPECT_EQ(AudioDSP::findValleySplitSample(x), static_cast<int64_t>(x.size()));
}

struct PauseCase {
  double seconds, fromSec, toSec;
  int rate;
  double minSec, maxSec;
};

TEST(ValleySplit, LandsInsideThePause) {
  const PauseCase cases[] = {
      {8.0, 5.0, 5.5, 16000, 2.9, 10.5},  // the usual long utterance
      {8.0, 3.2, 3.7, 16000, 2.9, 10.5},  // pause just after minSec
      {8.0, 7.0, 7.4, 16000, 2.9, 10.5},  // pause just before the tail guard
      {12.0, 9.5, 10.0, 16000, 2.9, 10.5},
      {14.0, 9.0, 9.4, 16000, 2.9, 10.5},  // range capped by maxSec
      {10.0, 6.0, 6.3, 8000, 2.9, 10.5},
      {10.0, 6.0, 6.3, 48000, 2.9, 10.5},
      {9.0, 5.0, 5.3, 16000, 4.4, 8.5},  // the live session's bounds after 9 s
  };
  for (const auto& c : cases) {
    const auto x = clipWithPause(c.seconds, c.fromSec, c.toSec, c.rate);
    const int64_t split = AudioDSP::findValleySplitSample(x, c.minSec, c.maxSec, c.rate);
    EXPECT_GE(split, static_cast<int64_t>(c.fromSec * c.rate))
        << c.seconds << " s, pause " << c.fromSec << "-" << c.toSec << " at " << c.rate;
    EXPECT_LT(split, static_cast<int64_t>(c.toSec * c.rate))
        << c.seconds << " s, pause " << c.fromSec << "-" << c.toSec << " at " << c.rate;
  }
}

TEST(ValleySplit, StaysInTheSearchRangeWhenThePauseIsOutsideIt) {
  constexpr int kRate = 16000;
  // Pauses before minSec, inside the tail guard, past maxSec, and none at all.
  const PauseCase cases[] = {{8.0, 1.0, 1.6, kRate, 2.9, 10.5},
                             {8.0, 7.8, 8.0, kRate, 2.9, 10.5},
                             {14.0, 11.0, 12.0, kRate, 2.9, 10.5},
                             {8.0, 0.0, 0.0, kRate, 2.9, 10.5}};
  for (const auto& c : cases) {
    const auto x = clipWithPause(c.seconds, c.fromSec, c.toSec, kRate);
    const auto n = static_cast<int64_t>(x.size());
    const int64_t first = std::max<int64_t>(static_cast<int64_t>(c.minSec * kRate), n / 3);
    const int64_t last = std::min<int64_t>(n - static_cast<int64_t>(0.28 * kRate),
                                           static_cast<int64_t>(c.maxSec * kRate));
    const int64_t split = AudioDSP::findValleySplitSample(x, c.minSec, c.maxSec, kRate);
    EXPECT_GT(split, first) << c.seconds << " s, pause at " << c.fromSec;
    EXPECT_LT(split, last) << c.seconds << " s, pause at " << c.fromSec;
  }
}

// With the defaults at 16 kHz the range is [46400, n - 4480) and the window 3840 samples, so the
// first clip long enough to split has 54721 samples.
TEST(ValleySplit, RangeBoundaryExhaustively) {
  constexpr int64_t kFirstSplittable = 46400 + 4480 + 3840 + 1;
  const auto longClip = whiteNoise(kFirstSplittable + 40, kSpeechAmplitude, 3);
  for (int64_t n = kFirstSplittable - 40; n <= kFirstSplittable + 40; ++n) {
    const std::span<const float> x(longClip.data(), static_cast<size_t>(n));
    const int64_t split = AudioDSP::findValleySplitSample(x);
    if (n < kFirstSplittable) {
      EXPECT_EQ(split, n) << "n=" << n;
    } else {
      EXPECT_GT(split, 46400) << "n=" << n;
      EXPECT_LT(split, n - 4480) << "n=" << n;
    }
  }
}

// Inside the quietest window the cut goes to the quietest 20 ms, not just to the window's middle.
TEST(ValleySplit, RefinesToTheQuietestShortStretch) {
  constexpr int kRate = 16000;
  auto x = whiteNoise(8 * kRate, kSpeechAmplitude, 21);
  const size_t quietFrom = 5 * kRate;
  const size_t quietTo = quietFrom + 3840;  // one search window of soft sound
  for (size_t i = quietFrom; i < quietTo; ++i) x[i] *= 0.05f;
  for (size_t holeAt : {quietFrom + 1200, quietFrom + 1900, quietFrom + 2400}) {
    auto clip = x;
    audio_dsp_test::silence(clip, holeAt, holeAt + 320);
    const int64_t split = AudioDSP::findValleySplitSample(clip);
    EXPECT_GE(split, static_cast<int64_t>(holeAt)) << "hole at " << holeAt;
    EXPECT_LT(split, static_cast<int64_t>(holeAt + 320)) << "hole at " << holeAt;
  }
}

// In digital silence every window sums to 0: the earliest one wins at both stages, so the cut
// falls a quarter window plus half a short window into the range (46400 + 960 + 160).
TEST(ValleySplit, EqualWindowsGoToTheEarliest) {
  const std::vector<float> silent(8 * 16000, 0.0f);
  EXPECT_EQ(AudioDSP::findValleySplitSample(silent), 46400 + 3840 / 4 + 320 / 2);
}

TEST(ValleySplit, RoutineRefusesWhatItCannotSearch) {
  const auto x = clipWithPause(8.0, 5.0, 5.5, 16000);
  const auto n = static_cast<int64_t>(x.size());
  const int64_t needed = (n - 4480) - 46400;  // last - first
  std::vector<float> scratch(static_cast<size_t>(needed) + 8, 0.0f);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    const float* samples;
    int64_t n;
    float* scratch;
    int64_t scratchLen;
    uint64_t rate;
    double minSec, maxSec;
    int64_t expected;  // -1: a split inside the pause
  } cases[] = {
      {"exact scratch", x.data(), n, scratch.data(), needed, 16000, 2.9, 10.5, -1},
      {"scratch one short", x.data(), n, scratch.data(), needed - 1, 16000, 2.9, 10.5, n},
      {"null scratch", x.data(), n, nullptr, needed, 16000, 2.9, 10.5, n},
      {"rate 0", x.data(), n, scratch.data(), needed, 0, 2.9, 10.5, n},
      {"NaN minSec", x.data(), n, scratch.data(), needed, 16000, nan, 10.5, n},
      {"NaN maxSec", x.data(), n, scratch.data(), needed, 16000, 2.9, nan, n},
      {"maxSec below minSec", x.data(), n, scratch.data(), needed, 16000, 6.0, 3.0, n},
      {"no samples", x.data(), 0, scratch.data(), needed, 16000, 2.9, 10.5, 0},
      {"negative count", x.data(), -5, scratch.data(), needed, 16000, 2.9, 10.5, -5},
      {"huge rate", x.data(), n, scratch.data(), needed, UINT64_MAX, 2.9, 10.5, n},
  };
  for (const auto& c : cases) {
    const int64_t split = zelo_pexa_find_valley_split_f32(c.samples, c.n, c.scratch, c.scratchLen,
                                                          c.rate, c.minSec, c.maxSec);
    if (c.expected == -1) {
      EXPECT_GE(split, 80000) << c.name;
      EXPECT_LT(split, 88000) << c.name;
      EXPECT_EQ(split, AudioDSP::findValleySplitSample(x)) << c.name;
      EXPECT_EQ(scratch[static_cast<size_t>(needed)], 0.0f) << c.name << ": wrote past the range";
    } else {
      EXPECT_EQ(split, c.expected) << c.name;
    }
  }
  EXPECT_EQ(AudioDSP::findValleySplitSample(x, 2.9, 10.5, 0), n);
  EXPECT_EQ(AudioDSP::findValleySplitSample(x, 2.9, 10.5, -16000), n);
}

TEST(ValleySplit, NonFiniteSamplesCountAsSilence) {
  auto x = whiteNoise(8 * 16000, kSpeechAmplitude, 5);
  for (size_t i = 80000; i < 88000; ++i) {
    x[i] = (i % 2 == 0) ? std::numeric_limits<float>::quiet_NaN()
                        : std::numeric_limits<float>::infinity();
  }
  const int64_t split = AudioDSP::findValleySplitSample(x);
  EXPECT_GE(split, 80000);
  EXPECT_LT(split, 88000);
}

}  // namespace
