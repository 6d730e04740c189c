// Levels, complex magnitudes, emphasis, prosody and resident memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/pexa.h"
#include "tests/engine/viza/audio_dsp_numpy.h"
#include "tests/engine/viza/audio_dsp_signals.h"

namespace {

using audio_dsp_test::runNumpy;
using audio_dsp_test::sine;
using audio_dsp_test::whiteNoise;

// float32 sums against float64 numpy: a few ulps per term, relative.
constexpr double kLevelTolerance = 2e-5;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Speech-band level in float64 by convolving the first differences with the filter's impulse
// response: an independent formulation of the recursion.
constexpr const char* kSpeechBandScript = R"(
x_all, lengths, flags = ins[0].astype(np.float64), ins[1].astype(np.int64), ins[2]
a = float(np.float32(0.944))
result, pos = [], 0
for n, flag in zip(lengths, flags):
    x = x_all[pos:pos + n]; pos += n
    if n >= 16 or flag:
        y = np.convolve(np.diff(x), a ** np.arange(1, n))[:n - 1]
        result.append(np.sqrt(np.sum(y * y) / (n - 1 if flag else n)))
    else:
        result.append(np.sqrt(np.mean(x * x)))
)";

// With flag 0 the filter applies from 16 samples on and the energy is divided by n. With flag 1 it
// applies at every length and the energy is divided by n - 1, the number of differences.
struct LevelCase {
  const char* name;
  std::vector<float> samples;
  int32_t flag;
};

TEST(SpeechBandLevel, MatchesNumpyAcrossLengthsAndFlag) {
  std::vector<LevelCase> cases;
  // 15, 16 and 17 surround the length at which flag 0 switches from the plain level to the
  // filtered one. The list starts at 2 because one sample has no difference to filter; that case
  // is tested with the degenerate inputs.
  for (size_t n : {2, 10, 15, 16, 17, 100, 4000}) {
    for (int32_t flag : {0, 1}) {
      cases.push_back({"noise", whiteNoise(n, 0.3f, static_cast<uint32_t>(n)), flag});
      cases.push_back({"tone 440 Hz", sine(n, 440.0, 0.5f), flag});
      cases.push_back({"tone 60 Hz", sine(n, 60.0, 0.5f), flag});
    }
  }
  // All cases are joined into one array so that numpy runs once; the script walks it by length, in
  // the same order as cases.
  std::vector<float> all, lengths, flags;
  for (const auto& c : cases) {
    all.insert(all.end(), c.samples.begin(), c.samples.end());
    lengths.push_back(static_cast<float>(c.samples.size()));
    flags.push_back(static_cast<float>(c.flag));
  }
  const std::vector<double> expected = runNumpy(kSpeechBandScript, {all, lengths, flags});
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const float got = zelo_pexa_speech_band_rms_f32(c.samples.data(),
                                                    static_cast<int64_t>(c.samples.size()), c.flag);
    // The tolerance is relative, and the tiny absolute part keeps it above zero when the expected
    // level is close to 0.
    EXPECT_NEAR(got, expected[i], kLevelTolerance * expected[i] + 1e-9)
        << c.name << " n=" << c.samples.size() << " flag=" << c.flag;
    // The class method must equal the exported function with flag 0 bit for bit, not just within
    // the tolerance.
    if (c.flag == 0) {
      EXPECT_EQ(AudioDSP::speechBandRMS(c.samples), got) << c.name;
    }
  }
}

// A constant signal has no speech band: the plain level below 16 samples, 0 from 16 on, and 0
// with the flag at every length.
TEST(SpeechBandLevel, ConstantSignalAroundTheFilterThreshold) {
  constexpr float kValue = 0.5f;
  for (int64_t n = 1; n <= 40; ++n) {
    const std::vector<float> x(static_cast<size_t>(n), kValue);
    // The filter sees only differences between neighbouring samples, which are all 0 here. At 15
    // samples the plain level still gives 0.5, and at 16 the result drops to 0.
    const float expectedPlain = n < 16 ? kValue : 0.0f;
    EXPECT_FLOAT_EQ(zelo_pexa_speech_band_rms_f32(x.data(), n, 0), expectedPlain) << "n=" << n;
    // Exact, unlike the check above: sums of zeros stay zero, while the plain level goes through a
    // mean and a square root that may round.
    EXPECT_EQ(zelo_pexa_speech_band_rms_f32(x.data(), n, 1), 0.0f) << "n=" << n;
  }
  const std::vector<float> thousand(1000, -0.25f);
  EXPECT_EQ(AudioDSP::speechBandRMS(thousand), 0.0f);
}

TEST(SpeechBandLevel, DegenerateInputs) {
  const float one[] = {-0.75f};
  const float five[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  // The count is tested along with the pointer: zero, negative and null all give 0. One sample of
  // -0.75 has the plain level 0.75, but with the flag there is no difference to measure and the
  // level is 0.
  struct Case {
    const char* name;
    const float* data;
    int64_t n;
    int32_t flag;
    float expected;
  } cases[] = {
      {"no samples", five, 0, 0, 0.0f},      {"negative count", five, -3, 0, 0.0f},
      {"null pointer", nullptr, 5, 0, 0.0f}, {"one sample", one, 1, 0, 0.75f},
      {"one sample, flag", one, 1, 1, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelo_pexa_speech_band_rms_f32(c.data, c.n, c.flag), c.expected) << c.name;
  }
  EXPECT_EQ(AudioDSP::speechBandRMS({}), 0.0f);
  EXPECT_EQ(AudioDSP::rms({}), 0.0f);
}

TEST(SpeechBandLevel, NonFiniteSamplesCountAsSilence) {
  // 8 and 15 take the plain path of the speech-band level, 16 and 400 the filtered one.
  for (size_t n : {8, 15, 16, 400}) {
    std::vector<float> dirty = whiteNoise(n, 0.2f, 7);
    std::vector<float> clean = dirty;
    for (size_t i = 0; i < n; i += 3) {
      // The step of 3 alternates even and odd indices, so both kinds occur: index 0 gets NaN,
      // index 3 minus infinity, index 6 NaN again.
      dirty[i] = (i % 2 == 0) ? kNaN : -kInf;
      clean[i] = 0.0f;
    }
    // Equality is exact because a bad sample must be replaced by 0 before any arithmetic. Dropping
    // it instead would change the count and the differences around it, and so the level.
    EXPECT_EQ(AudioDSP::speechBandRMS(dirty), AudioDSP::speechBandRMS(clean)) << "n=" << n;
    EXPECT_EQ(AudioDSP::rms(dirty), AudioDSP::rms(clean)) << "n=" << n;
    EXPECT_TRUE(std::isfinite(AudioDSP::speechBandRMS(dirty)));
  }
}

TEST(PlainLevel, MatchesNumpy) {
  const std::vector<size_t> lengths = {1, 7, 8, 9, 64, 1001, 16000};
  std::vector<float> all, lens;
  for (size_t n : lengths) {
    const auto x = whiteNoise(n, 0.8f, static_cast<uint32_t>(n * 3));
    all.insert(all.end(), x.begin(), x.end());
    lens.push_back(static_cast<float>(n));
  }
  const auto expected = runNumpy(R"(
x_all, lengths = ins[0].astype(np.float64), ins[1].astype(np.int64)
starts = np.concatenate(([0], np.cumsum(lengths)[:-1]))
result = [np.sqrt(np.mean(x_all[s:s + n] ** 2)) for s, n in zip(starts, lengths)]
)",
                                 {all, lens});
  ASSERT_EQ(expected.size(), lengths.size());
  size_t pos = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    // pos follows the same running offsets that the script builds with cumsum, so each span covers
    // the samples behind expected[i].
    const std::span<const float> x(all.data() + pos, lengths[i]);
    pos += lengths[i];
    EXPECT_NEAR(AudioDSP::rms(x), expected[i], kLevelTolerance * expected[i]) << lengths[i];
  }
}

TEST(ComplexMagnitude, SmallestCountAndGuardedOutput) {
  constexpr float kGuard = 12345.0f;
  const std::vector<float> re = {1.0f, -2.0f, 3.0f, kNaN, 0.5f};
  const std::vector<float> im = {0.0f, 2.0f, -4.0f, 1.0f, kInf};
  struct Case {
    int64_t reCount, imCount, capacity, expected;
  } cases[] = {{5, 5, 5, 5}, {5, 3, 4, 3}, {2, 5, 5, 2}, {5, 5, 1, 1}, {0, 5, 5, 0}, {5, -1, 5, 0}};
  for (const auto& c : cases) {
    // The buffer is longer than every capacity in the table, so a write past the returned count
    // shows up as a lost guard value.
    std::vector<float> out(8, kGuard);
    const int64_t m = zelo_pexa_complex_mag_sq_f32(re.data(), c.reCount, im.data(), c.imCount,
                                                   out.data(), c.capacity);
    ASSERT_EQ(m, c.expected) << c.reCount << "/" << c.imCount << "/" << c.capacity;
    for (int64_t i = 0; i < m; ++i) {
      // Each part is replaced on its own: NaN with imaginary part 1 gives 1, and 0.5 with an
      // infinite imaginary part gives 0.25, so the finite part still counts.
      const float r = std::isfinite(re[i]) ? re[i] : 0.0f;
      const float q = std::isfinite(im[i]) ? im[i] : 0.0f;
      EXPECT_EQ(out[i], r * r + q * q) << "i=" << i;
    }
    for (size_t i = static_cast<size_t>(m); i < out.size(); ++i) EXPECT_EQ(out[i], kGuard);
  }
}

TEST(Emphasis, MatchesNumpyPeakOverWholeWindows) {
  // Quiet speech with one loud 50 ms stretch, a loud tail shorter than a window, and plain noise.
  std::vector<float> burst = whiteNoise(8000, 0.02f, 1);
  // Samples 3200 to 3999 are exactly the fifth window of 800, so the loud stretch fills one window
  // and is not split between two.
  for (size_t i = 3200; i < 4000; ++i) burst[i] *= 6.0f;
  std::vector<float> tail = whiteNoise(1199, 0.02f, 2);
  // 1199 samples hold one whole window, 0 to 799. The loud 399 after it never form a window and
  // can raise the peak only through the speech-band level of the whole clip.
  for (size_t i = 800; i < tail.size(); ++i) tail[i] *= 20.0f;
  const std::vector<float> flat = whiteNoise(4000, 0.05f, 3);
  // Shorter than one window, so the peak is the speech-band level alone.
  const std::vector<float> shortClip = whiteNoise(500, 0.05f, 4);
  const std::vector<std::vector<float>> signals = {burst, tail, flat, shortClip};
  // 0 and 0.005 lie under the floor of 0.01 and must act like it. At 10 the ratio is far below
  // 1.05 and the emphasis is clamped to 0.
  const std::vector<float> baselines = {0.0f, 0.005f, 0.01f, 0.02f, 0.05f, 0.2f, 10.0f};

  std::vector<float> all, lens;
  for (const auto& s : signals) {
    all.insert(all.end(), s.begin(), s.end());
    lens.push_back(static_cast<float>(s.size()));
  }
  // Peak: the speech-band level or the loudest whole 800-sample window (plain level).
  const auto expectedPeaks = runNumpy(R"(
x_all, lengths = ins[0].astype(np.float64), ins[1].astype(np.int64)
a = float(np.float32(0.944))
result, pos = [], 0
for n in lengths:
    x = x_all[pos:pos + n]; pos += n
    if n >= 16:
        y = np.convolve(np.diff(x), a ** np.arange(1, n))[:n - 1]
        level = np.sqrt(np.sum(y * y) / n)
    else:
        level = np.sqrt(np.mean(x * x))
    w = n // 800
    windows = np.sqrt(np.mean(x[:w * 800].reshape(w, 800) ** 2, axis=1)) if w else np.array([])
    result.append(max([level] + list(windows)))
)",
                                      {all, lens});
  ASSERT_EQ(expectedPeaks.size(), signals.size());
  for (size_t i = 0; i < signals.size(); ++i) {
    for (float baseline : baselines) {
      const double floor = std::max(static_cast<double>(baseline), 0.01);
      // Emphasis is 0 up to a peak of 1.05 times the baseline and reaches 1 at 3.25 times; a ratio
      // of 2.15 gives (2.15 - 1.05) / 2.2 = 0.5.
      const double expected = std::clamp((expectedPeaks[i] / floor - 1.05) / 2.2, 0.0, 1.0);
      float level = -1.0f;
      const float got = zelo_pexa_prosody_emphasis_f32(
          signals[i].data(), static_cast<int64_t>(signals[i].size()), &level, 1, baseline);
      EXPECT_NEAR(got, expected, 1e-4) << "signal " << i << " baseline " << baseline;
      // The level written out is the speech-band level of the whole clip, not the peak that the
      // emphasis is computed from.
      EXPECT_EQ(level, AudioDSP::speechBandRMS(signals[i])) << "signal " << i;
    }
  }
}

TEST(Emphasis, EdgeCases) {
  const std::vector<float> x = whiteNoise(1600, 0.1f, 9);
  const auto n = static_cast<int64_t>(x.size());
  float level = -1.0f;
  EXPECT_EQ(zelo_pexa_prosody_emphasis_f32(x.data(), 0, &level, 1, 0.05f), 0.0f);
  EXPECT_EQ(level, 0.0f) << "no samples writes level 0";

  level = -1.0f;
  // The level output is optional: with capacity 0 or a null pointer nothing is written, and the
  // emphasis must be the same either way.
  const float withoutLevel = zelo_pexa_prosody_emphasis_f32(x.data(), n, &level, 0, 0.05f);
  EXPECT_EQ(level, -1.0f) << "capacity 0 leaves the level alone";
  EXPECT_EQ(zelo_pexa_prosody_emphasis_f32(x.data(), n, nullptr, 1, 0.05f), withoutLevel);

  // NaN and tiny baselines both read as 0.01.
  const float atFloor = zelo_pexa_prosody_emphasis_f32(x.data(), n, nullptr, 0, 0.01f);
  EXPECT_EQ(zelo_pexa_prosody_emphasis_f32(x.data(), n, nullptr, 0, kNaN), atFloor);
  EXPECT_EQ(zelo_pexa_prosody_emphasis_f32(x.data(), n, nullptr, 0, -1.0f), atFloor);
  // Infinity is not reset to the floor as NaN is. The peak divided by it is 0, which clamps to an
  // emphasis of 0.
  EXPECT_EQ(zelo_pexa_prosody_emphasis_f32(x.data(), n, nullptr, 0, kInf), 0.0f);
}

TEST(Prosody, ComputedAndWritten) {
  // The pause is passed through even when there are no samples to measure.
  const AudioDSP::Prosody none = AudioDSP::computeProsody({}, 0.05f, 730);
  EXPECT_EQ(none.rms, 0.0f);
  EXPECT_EQ(none.emphasis, 0.0f);
  EXPECT_EQ(none.pause_ms, 730u);

  std::vector<float> x = whiteNoise(8000, 0.02f, 5);
  // Samples 1600 to 2399 fill the third window exactly, which lifts the peak well above the
  // baseline of 0.02 and makes the emphasis positive.
  for (size_t i = 1600; i < 2400; ++i) x[i] *= 5.0f;
  const AudioDSP::Prosody p = AudioDSP::computeProsody(x, 0.02f, 60000);
  EXPECT_EQ(p.rms, AudioDSP::speechBandRMS(x));
  EXPECT_EQ(p.emphasis, zelo_pexa_prosody_emphasis_f32(x.data(), 8000, nullptr, 0, 0.02f));
  EXPECT_GT(p.emphasis, 0.0f);
  EXPECT_EQ(p.pause_ms, 60000u);

  const AudioDSP::Prosody fixed{0.05f, 0.25f, 800};
  // The whole string is compared, so the order of the keys is fixed too. The float 0.05 must print
  // with its shortest digits; widened to double it would show a long tail of extra digits.
  EXPECT_EQ(fixed.toJson().dump(), R"({"rms":0.05,"emphasis":0.25,"pause_ms":800})");
  const AudioDSP::Prosody odd{1.0f / 3.0f, 0.0f, 0};
  // 0.33333334 is the shortest text that reads back as the same float. A whole-number float keeps
  // its ".0", while the pause prints as an integer.
  EXPECT_EQ(odd.toJson().dump(), R"({"rms":0.33333334,"emphasis":0.0,"pause_ms":0})");
}

// The kernel's own account of the process, in kB.
double statusResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 matches only at the start of the line. substr(6) drops the label, and
    // stod skips the blanks before the number and stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  // No real size is negative, so this marks a status file that is absent or has no such line.
  return -1.0;
}

TEST(ResidentMemory, AgreesWithTheKernelAndGrowsWithUse) {
  constexpr double kSlackMiB = 4.0;
  constexpr size_t kTouchedMiB = 64;
  const double before = AudioDSP::currentResidentMemoryMB();
  ASSERT_GT(before, 0.0);
  // The two readings are taken one after the other and memory may change in between, hence the
  // slack.
  EXPECT_NEAR(before, statusResidentMiB(), kSlackMiB);

  std::vector<char> block(kTouchedMiB << 20);
  // Pages count as resident once they have been touched, so the whole block is written before the
  // second reading.
  std::memset(block.data(), 1, block.size());
  const double after = AudioDSP::currentResidentMemoryMB();
  // Allocator and sanitizer bookkeeping may add a little on top of the block itself.
  EXPECT_GE(after - before, static_cast<double>(kTouchedMiB) - kSlackMiB);
  // With 64 MiB touched, the growth must lie between 60 and 80 MiB.
  EXPECT_LE(after - before, static_cast<double>(kTouchedMiB) + 4 * kSlackMiB);
  // Reading the block after the measurement keeps it in use, so the memset cannot be dropped as a
  // write nobody reads.
  EXPECT_EQ(block[block.size() / 2], 1);
}

}  // namespace
