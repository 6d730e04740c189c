/*
 * Turns finished results into the JSON text the tool prints: formatResults gathers the toJson
 * objects in input order and serialises them as one array.
 */
#include "tools/system_dictation/bench_result.h"

#include <cmath>

#include "base/json_write.h"

namespace dictation {
namespace {
constexpr int kIndent = 2;
}

nlohmann::json BenchResult::toJson() const {
  nlohmann::json object = {
      {"file", file},
      {"mode", mode},
      {"locale", locale},
      {"on_device_supported", on_device_supported},
      {"elapsed_ms", elapsed_ms},
      {"text", text},
  };
  // Without an error the key is left out altogether, not written as null.
  if (error) object["error"] = *error;
  return object;
}

double roundToHundredths(double value) {
  return std::round(value * 100.0) / 100.0;
}

std::string formatResults(const std::vector<BenchResult>& results) {
  nlohmann::json array = nlohmann::json::array();
  for (const BenchResult& result : results) array.push_back(result.toJson());
  std::string out;
  // A failed write gives an empty string, without even the line break.
  if (!base::write_json_pretty(array, kIndent, &out)) return "";
  out += '\n';
  return out;
}

}  // namespace dictation
