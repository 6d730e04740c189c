// Levels and prosody.
#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/pexa.h"
#include "engine/viza/pexa_internal.h"

namespace AudioDSP {

namespace {

int64_t signedCount(std::span<const float> samples) {
  return static_cast<int64_t>(samples.size());
}

// The shortest decimal that reads back as the same float ("0.05", not 0.0500000007...).
double shortestDecimal(float value) {
  // JSON has no notation for NaN or infinity, so such a level is written as 0.
  if (!std::isfinite(value)) return 0.0;
  // Widening 0.05f directly would expose its binary error as extra digits. Printed as a float it
  // gives "0.05", which is parsed back as the double nearest to 0.05.
  const std::string text = fmt::format("{}", value);
  // from_chars leaves its target untouched on failure, so the plain widened value is the fallback.
  double result = static_cast<double>(value);
  std::from_chars(text.data(), text.data() + text.size(), result);
  return result;
}

}  // namespace

float rms(std::span<const float> samples) {
  return pexa::rootMeanSquare(samples.data(), signedCount(samples));
}

float speechBandRMS(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  return zelo_pexa_speech_band_rms_f32(samples.data(), signedCount(samples), 0);
}

Prosody computeProsody(std::span<const float> samples, float baselineRms, uint32_t pauseMs) {
  Prosody prosody;
  prosody.pause_ms = pauseMs;
  // The pause is set before this return, so an empty utterance still reports it, with rms and
  // emphasis at 0.
  if (samples.empty()) return prosody;
  prosody.emphasis = zelo_pexa_prosody_emphasis_f32(samples.data(), signedCount(samples),
                                                    &prosody.rms, 1, baselineRms);
  return prosody;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members in the output.
nlohmann::ordered_json Prosody::toJson() const {
  nlohmann::ordered_json json;
  json["rms"] = shortestDecimal(rms);
  json["emphasis"] = shortestDecimal(emphasis);
  json["pause_ms"] = pause_ms;
  return json;
}

}  // namespace AudioDSP
