/*
 * Turns the played utterances and finished lines of a run into figures. analyse pairs the two by
 * audio overlap and gives one outcome per utterance at the same index; summariseLags and
 * lagTrendPerMinute then walk both lists by that index, so they need the same utterances in the
 * same order. An utterance without a line has no lag, and both leave it out of their arithmetic.
 */
#include "bench/live_soak/soak_analysis.h"

#include <algorithm>
#include <map>

#include "bench/live_soak/soak_playlist.h"
#include "tests/support/spoken_words.h"

namespace soak {

// Sorts its own vector, so a caller's copy keeps its order. An even count averages the middle two:
// 1, 4, 2, 3 gives 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

SoakOutcome analyse(const std::vector<PlayedUtterance>& played, const std::vector<HeardLine>& heard,
                    double marginSec) {
  SoakOutcome outcome;
  outcome.utterances.resize(played.size());
  std::vector<std::vector<std::string>> heardWords(played.size());
  for (const HeardLine& line : heard) {
    bool belongs = false;
    for (size_t i = 0; i < played.size(); ++i) {
      // Both comparisons are strict: with a margin of 1, an utterance played from 10 to 14 s takes
      // audio of 14.5 to 15.5 s, but not audio starting at 15 s.
      const bool overlaps = line.audioStartSec < played[i].endSec + marginSec &&
                            line.audioEndSec > played[i].startSec - marginSec;
      if (!overlaps) continue;
      belongs = true;
      UtteranceOutcome& u = outcome.utterances[i];
      ++u.lines;
      const double lag = line.arrivedSec - played[i].endSec;
      // The latest arrival sets the lag, which is negative for a line that came before playback
      // ended.
      u.lagSec = u.lagSec ? std::max(*u.lagSec, lag) : lag;
      for (std::string& w : test_support::spokenWords(line.text))
        heardWords[i].push_back(std::move(w));
    }
    if (!belongs) outcome.inSilence.push_back(line);
  }
  for (size_t i = 0; i < played.size(); ++i) {
    outcome.utterances[i].wordShare = test_support::spokenWordShare(played[i].words, heardWords[i]);
  }
  return outcome;
}

LagSummary summariseLags(const std::vector<PlayedUtterance>& played, const SoakOutcome& outcome,
                         double fromSec, double toSec) {
  LagSummary summary;
  std::vector<double> lags;
  for (size_t i = 0; i < played.size() && i < outcome.utterances.size(); ++i) {
    // The half-open window keeps an utterance ending on a shared boundary out of the earlier of
    // two adjoining windows.
    if (played[i].endSec < fromSec || played[i].endSec >= toSec) continue;
    ++summary.utterances;
    if (!outcome.utterances[i].lagSec) {
      ++summary.missed;
      continue;
    }
    lags.push_back(*outcome.utterances[i].lagSec);
  }
  if (!lags.empty()) summary.maxSec = *std::max_element(lags.begin(), lags.end());
  // Moving the lags away has to come after the maximum is taken from them.
  summary.medianSec = median(std::move(lags));
  return summary;
}

double lagTrendPerMinute(const std::vector<PlayedUtterance>& played, const SoakOutcome& outcome) {
  constexpr double kSecondsPerMinute = 60.0;
  std::vector<std::pair<double, double>> points;
  for (size_t i = 0; i < played.size() && i < outcome.utterances.size(); ++i) {
    if (outcome.utterances[i].lagSec)
      points.emplace_back(played[i].endSec, *outcome.utterances[i].lagSec);
  }
  if (points.size() < 2) return 0;
  double meanX = 0, meanY = 0;
  for (const auto& [x, y] : points) {
    meanX += x;
    meanY += y;
  }
  meanX /= static_cast<double>(points.size());
  meanY /= static_cast<double>(points.size());
  double covariance = 0, variance = 0;
  for (const auto& [x, y] : points) {
    covariance += (x - meanX) * (y - meanY);
    variance += (x - meanX) * (x - meanX);
  }
  // Lags of 1 s at 60 s and 2 s at 120 s give 30 / 1800 * 60 = 1 s per minute. Equal end times
  // leave no variance to divide by, hence the 0.
  return variance > 0 ? covariance / variance * kSecondsPerMinute : 0;
}

}  // namespace soak
