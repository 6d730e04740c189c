// Runs a numpy script as an independent reference for the signal tests. Inputs are written as
// raw arrays to a temporary folder; the script sees them as `ins` (a list of numpy arrays, in
// order) and leaves its answer in `result`, which comes back as raw bytes of `out_dtype`.
// A missing /usr/bin/python3 or numpy fails the calling test with the reason.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"

namespace audio_dsp_test {

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr std::chrono::milliseconds kNumpyTimeLimit{60000};

struct RawArray {
  std::string dtype;  // numpy dtype name: "float32", "uint64", ...
  std::string bytes;
};

template <typename T>
RawArray rawArray(const std::vector<T>& values, const char* dtype) {
  RawArray a{dtype, std::string(values.size() * sizeof(T), '\0')};
  if (!values.empty()) std::memcpy(a.bytes.data(), values.data(), a.bytes.size());
  return a;
}

inline std::optional<std::string> runNumpyRaw(const std::string& script,
                                              const std::vector<RawArray>& inputs,
                                              const char* outDtype) {
  std::string dirTemplate = testing::TempDir() + "/audio_dsp_numpy_XXXXXX";
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder under " << testing::TempDir();
    return std::nullopt;
  }
  const std::filesystem::path dir(dirTemplate);
  std::string prelude = "import sys\nimport numpy as np\nins = []\n";
  std::vector<std::string> argv = {kPython, "-c", ""};
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string path = (dir / ("in" + std::to_string(i) + ".bin")).string();
    std::ofstream(path, std::ios::binary) << inputs[i].bytes;
    prelude += "ins.append(np.fromfile(sys.argv[" + std::to_string(i + 1) + "], dtype=np." +
               inputs[i].dtype + "))\n";
    argv.push_back(path);
  }
  const std::string outPath = (dir / "out.bin").string();
  argv.push_back(outPath);
  argv[2] =
      prelude + script + "\nnp.asarray(result, dtype=np." + outDtype + ").tofile(sys.argv[-1])\n";

  base::SpawnOptions options;
  options.argv = argv;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto child = base::ChildProcess::spawn(options);
  if (!child) {
    ADD_FAILURE() << "cannot start " << kPython << ": " << child.error().describe();
    std::filesystem::remove_all(dir);
    return std::nullopt;
  }
  auto output = child->read_all_and_wait(kNumpyTimeLimit);
  if (!output || !output->status.success()) {
    ADD_FAILURE() << "the numpy reference failed (is python3-numpy installed?): "
                  << (output ? output->err : output.error().describe());
    std::filesystem::remove_all(dir);
    return std::nullopt;
  }
  std::ifstream in(outPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return bytes;
}

template <typename T>
std::vector<T> fromRaw(const std::string& bytes) {
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// The common case: float32 inputs, float64 answer.
inline std::vector<double> runNumpy(const std::string& script,
                                    const std::vector<std::vector<float>>& inputs) {
  std::vector<RawArray> raw;
  for (const auto& v : inputs) raw.push_back(rawArray(v, "float32"));
  const auto bytes = runNumpyRaw(script, raw, "float64");
  return bytes ? fromRaw<double>(*bytes) : std::vector<double>{};
}

}  // namespace audio_dsp_test
