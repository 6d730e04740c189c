// One input file's outcome, printed as a JSON object with sorted keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dictation {

inline constexpr const char* kModeOnDevice = "apple_sfspeech_ondevice";
inline constexpr const char* kModeDefault = "apple_sfspeech_default";

struct BenchResult {
  std::string file;  // last path component of the input
  std::string mode;  // kModeOnDevice when on-device recognition was asked for
  std::string locale;
  bool on_device_supported = false;
  double elapsed_ms = 0;  // two decimals at most
  std::string text;
  std::optional<std::string> error;  // absent when nothing went wrong

  nlohmann::json toJson() const;  // std::map-backed: keys come out sorted
};

// Milliseconds kept to two decimals, halves away from zero (1234.565 -> 1234.57).
double roundToHundredths(double value);

// The whole run's output: a pretty-printed array and a line break. Invalid UTF-8 (a file name
// from a foreign file system) is replaced rather than losing every result.
std::string formatResults(const std::vector<BenchResult>& results);

}  // namespace dictation
