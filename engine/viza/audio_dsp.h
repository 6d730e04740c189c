// AudioDSP: stateless audio and text heuristics shared by the live session, the file
// transcription and the speech model (levels, split points, echo suppression, prosody, memory
// use, echo of system text in microphone text, overlap stitching, hallucination cleaning).
// All audio is mono 32-bit float at 16 kHz unless a function takes the rate; NaN or infinite
// samples count as 0. Text is UTF-8 (ill-formed bytes become U+FFFD) and is NFC-normalised on
// entry; lengths are counted in user-perceived characters.
// Thread-safe: pure functions, callable from any thread at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace AudioDSP {

// Root of the mean square; 0 for no samples.
float rms(std::span<const float> samples);

// Level of the speech band (high-passed; plain root mean square below 16 samples); 0 for none.
float speechBandRMS(std::span<const float> samples);

// Sample index at which to split a long utterance (the quietest pause between minSec and
// maxSec), or samples.size() when there is no room for a split or sr <= 0.
int64_t findValleySplitSample(std::span<const float> samples, double minSec = 2.9,
                              double maxSec = 10.5, int sr = 16000);

struct EchoSuppression {
  std::vector<float> cleaned;  // the microphone block with the speaker's echo subtracted
  float echoCoherence = 0.0f;  // near 1 when the block is mostly the system audio
};

// Subtracts the best-aligned stretch of the recent system audio (searched over the last 200 ms
// of lags) from a microphone block. Blocks shorter than 20 ms, a history shorter than the block,
// a silent history or a silent block come back unchanged with coherence 0.
EchoSuppression suppressSpeakerEchoFromMic(std::span<const float> micBlock,
                                           std::span<const float> sysHistory);

// True when the microphone text (letters, marks and numbers only) is contained in, contains, or
// shares most character pairs with one of the system texts.
bool isTextEchoOfSystem(std::string_view micText, std::span<const std::string> sysTexts);

// The part of newText that does not repeat the end of prevText ("" when it only repeats it).
std::string stitchOverlapText(std::string_view prevText, std::string_view newText);

// The text with immediately repeated phrases cut to one copy, or nullopt when the utterance is
// a known hallucination (or, below a level of 0.016, a lone filler or sentence ending).
std::optional<std::string> cleanHallucinations(std::string_view text, float uttRms);

// Loudness, emphasis and the pause before an utterance: the "prosody" value of events.
struct Prosody {
  float rms = 0.0f;
  float emphasis = 0.0f;
  uint32_t pause_ms = 0;

  // {"rms", "emphasis", "pause_ms"}, floats written with their shortest decimal form.
  nlohmann::ordered_json toJson() const;
};

Prosody computeProsody(std::span<const float> samples, float baselineRms, uint32_t pauseMs);

// Resident memory of this process in MiB; 0 when it cannot be read.
double currentResidentMemoryMB();

}  // namespace AudioDSP
