// Figures of a soak run from what was played and what came back: each utterance's lag from the
// end of its playback to its last finished line, the share of its words that were heard, and
// the finished lines whose audio lies in none of the utterances (text made up in silence).
// Times are seconds since the start of the run.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace soak {

struct PlayedUtterance {
  std::vector<std::string> words;  // reference text
  double startSec = 0;
  double endSec = 0;
};

// A finished line: when it arrived, and the span of audio its words cover.
struct HeardLine {
  double arrivedSec = 0;
  double audioStartSec = 0;
  double audioEndSec = 0;
  std::string text;
};

struct UtteranceOutcome {
  std::optional<double> lagSec;  // nullopt: no line came for it
  double wordShare = 0;          // of its reference words, the share found in its lines
  size_t lines = 0;
};

struct SoakOutcome {
  std::vector<UtteranceOutcome> utterances;  // one for each played utterance, in order
  std::vector<HeardLine> inSilence;
};

// A line belongs to every utterance whose played span, widened by `marginSec` on both sides,
// its audio overlaps; a line that belongs to none was heard in silence.
SoakOutcome analyse(const std::vector<PlayedUtterance>& played, const std::vector<HeardLine>& heard,
                    double marginSec);

struct LagSummary {
  size_t utterances = 0;  // played utterances that ended in the window
  size_t missed = 0;      // of those, the ones no line came for
  double medianSec = 0;
  double maxSec = 0;
};

// Lags of the utterances whose playback ended in [fromSec, toSec).
LagSummary summariseLags(const std::vector<PlayedUtterance>& played, const SoakOutcome& outcome,
                         double fromSec, double toSec);

// Least-squares slope of the lags against the end times of their utterances, in seconds of lag
// per minute of run; 0 with fewer than two lags.
double lagTrendPerMinute(const std::vector<PlayedUtterance>& played, const SoakOutcome& outcome);

// Median of the values; 0 for none.
double median(std::vector<double> values);

}  // namespace soak
