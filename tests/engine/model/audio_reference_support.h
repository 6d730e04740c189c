// Helpers of the mel and encoder tests: raw sample files, the numpy reference scripts beside
// these tests, test signals, and fp16 comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/compute/half.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine_test {

inline std::string referenceScript(const std::string& name) {
  return std::string(LC_SOURCE_DIR) + "/tests/engine/model/reference/" + name;
}

// Runs reference/<script> with `args` and returns the JSON it prints.
inline base::Result<nlohmann::json> runReference(const std::string& script,
                                                 const std::vector<std::string>& args) {
  std::vector<std::string> all = {referenceScript(script)};
  all.insert(all.end(), args.begin(), args.end());
  auto out = test_support::runPython(
      "import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], "
      "run_name='__main__')",
      all);
  if (!out) return std::unexpected(out.error());
  return nlohmann::json::parse(*out);
}

template <typename T>
void writeRaw(const std::string& path, const std::vector<T>& values) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

template <typename T>
std::vector<T> readRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// Spacing of fp16 values around |x| (the subnormal spacing near 0).
inline double halfUlp(double x) {
  double a = std::fabs(x);
  if (a < std::ldexp(1.0, -14)) return std::ldexp(1.0, -24);
  return std::ldexp(1.0, int(std::floor(std::log2(a))) - 10);
}

// A test signal: tones (a steady one, a sweep, a beat) over low noise, `seconds` long.
inline std::vector<float> toneSignal(double seconds, uint32_t seed) {
  const size_t n = size_t(std::llround(seconds * 16000.0));
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    double t = double(i) / 16000.0;
    double sweep = std::sin(2 * M_PI * (200.0 * t + 150.0 * t * t));
    x[i] = float(0.2 * std::sin(2 * M_PI * 440.0 * t) + 0.1 * sweep +
                 0.05 * std::sin(2 * M_PI * 3000.0 * t) * std::sin(2 * M_PI * 1.5 * t)) +
           noise(rng);
  }
  return x;
}

// espeak-ng speech at 16 kHz as floats in [-1, 1).
inline base::Result<std::vector<float>> speech(const std::string& text, const std::string& wav) {
  if (auto ok = test_support::speakToWav(text, wav); !ok) return std::unexpected(ok.error());
  auto pcm = test_support::soundToPcm16(wav, 16000, 1);
  if (!pcm) return std::unexpected(pcm.error());
  std::vector<float> x(pcm->size());
  for (size_t i = 0; i < x.size(); ++i) x[i] = float((*pcm)[i]) / 32768.0f;
  return x;
}

}  // namespace engine_test
