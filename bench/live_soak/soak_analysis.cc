#include "bench/live_soak/soak_analysis.h"

#include <algorithm>
#include <map>

#include "bench/live_soak/soak_playlist.h"

namespace soak {

double wordShare(const std::vector<std::string>& reference, const std::vector<std::string>& heard) {
  if (reference.empty()) return 0;
  std::map<std::string, int> available;
  for (const std::string& w : heard) ++available[w];
  size_t found = 0;
  for (const std::string& w : reference) {
    if (available[w] > 0) {
      --available[w];
      ++found;
    }
  }
  return static_cast<double>(found) / static_cast<double>(reference.size());
}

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
      const bool overlaps = line.audioStartSec < played[i].endSec + marginSec &&
                            line.audioEndSec > played[i].startSec - marginSec;
      if (!overlaps) continue;
      belongs = true;
      UtteranceOutcome& u = outcome.utterances[i];
      ++u.lines;
      const double lag = line.arrivedSec - played[i].endSec;
      u.lagSec = u.lagSec ? std::max(*u.lagSec, lag) : lag;
      for (std::string& w : wordsOf(line.text)) heardWords[i].push_back(std::move(w));
    }
    if (!belongs) outcome.inSilence.push_back(line);
  }
  for (size_t i = 0; i < played.size(); ++i) {
    outcome.utterances[i].wordShare = wordShare(played[i].words, heardWords[i]);
  }
  return outcome;
}

LagSummary summariseLags(const std::vector<PlayedUtterance>& played, const SoakOutcome& outcome,
                         double fromSec, double toSec) {
  LagSummary summary;
  std::vector<double> lags;
  for (size_t i = 0; i < played.size() && i < outcome.utterances.size(); ++i) {
    if (played[i].endSec < fromSec || played[i].endSec >= toSec) continue;
    ++summary.utterances;
    if (!outcome.utterances[i].lagSec) {
      ++summary.missed;
      continue;
    }
    lags.push_back(*outcome.utterances[i].lagSec);
  }
  if (!lags.empty()) summary.maxSec = *std::max_element(lags.begin(), lags.end());
  summary.medianSec = median(std::move(lags));
  return summary;
}

}  // namespace soak
