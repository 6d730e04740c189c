/*
 * Turns the record of a run into a printed report and a verdict. The arrival times of the "level"
 * events give an audio clock, which places the words of each finished line on the run's time axis;
 * analyse then matches those lines to the played utterances. The lag and silence figures rest on
 * that matching, while memory, idle CPU, exit status and left-over processes come straight from
 * the record. The verdict is drawn last, from a handful of these figures.
 */
#include "bench/live_soak/soak_report.h"

#include <fmt/format.h>

#include <algorithm>

namespace soak {
namespace {

constexpr double kKiBPerMiB = 1024.0;
constexpr double kFlatMemoryMiB = 5.0;  // growth from start to end still counted as flat
constexpr double kLagGrowthSec = 1.0;   // last minute's median lag over the first one's
constexpr double kLineMarginSec = 1.0;  // audio of a line this close to an utterance is its own
constexpr double kMinuteSec = 60.0;
constexpr double kPercent = 100.0;

double mib(uint64_t kib) {
  return static_cast<double>(kib) / kKiBPerMiB;
}

// The first "level" event comes one audio block after the capture tool starts writing, and the
// tool writes in real time from then on: that maps the session's audio times onto the run's.
struct AudioClock {
  double startSec = 0;
  double blockSec = 0;
};

AudioClock audioClockOf(const SoakRecord& record) {
  std::vector<double> levels;
  for (const test_support::TimedEvent& e : record.events) {
    if (test_support::eventType(e.event) == "level") {
      levels.push_back(secondsSince(record.start, e.arrived));
    }
  }
  AudioClock clock;
  // One level gives no spacing to measure. The zero clock returned then makes the session's audio
  // times count as run times unchanged.
  if (levels.size() < 2) return clock;
  // Averaging over the whole run evens out the jitter of single arrivals; n levels span n - 1
  // blocks.
  clock.blockSec = (levels.back() - levels.front()) / static_cast<double>(levels.size() - 1);
  clock.startSec = levels.front() - clock.blockSec;
  return clock;
}

std::vector<HeardLine> heardLines(const SoakRecord& record, const AudioClock& audio) {
  std::vector<HeardLine> lines;
  for (const test_support::TimedEvent& e : record.events) {
    if (test_support::eventType(e.event) != "text") continue;
    HeardLine line;
    line.arrivedSec = secondsSince(record.start, e.arrived);
    line.text = e.event.value("committed_text", "");
    const nlohmann::json words = e.event.value("words", nlohmann::json::array());
    if (words.is_array() && !words.empty()) {
      // Word times are milliseconds of session audio: with the audio start at 2.0 s, a start_ms of
      // 1500 lies at 3.5 s of the run.
      line.audioStartSec = audio.startSec + words.front().value("start_ms", 0.0) / 1000.0;
      line.audioEndSec = audio.startSec + words.back().value("end_ms", 0.0) / 1000.0;
    } else {
      // Without word times the span shrinks to the moment of arrival, so such a line belongs to an
      // utterance only if it arrived during its playback or within the margin around it.
      line.audioStartSec = line.audioEndSec = line.arrivedSec;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void writeMemory(const SoakRecord& r, std::ostream& out) {
  out << fmt::format("memory (resident, MiB)     {:>8} {:>12} {:>8} {:>8}\n", "start",
                     "after 1 min", "end", "peak");
  // The member pointer picks one figure out of each of the four samples, so a row cannot mix
  // different fields. A run without a first-minute sample shows a dash in that column.
  const auto row = [&](const char* name, uint64_t TreeSample::*field) {
    out << fmt::format("  {:<24} {:>8.1f} {:>12} {:>8.1f} {:>8.1f}\n", name, mib(r.atStart.*field),
                       r.haveFirstMinute ? fmt::format("{:.1f}", mib(r.afterFirstMinute.*field))
                                         : std::string("-"),
                       mib(r.atEnd.*field), mib(r.peak.*field));
  };
  row("voice_engine", &TreeSample::engineRssKiB);
  row("loopback_capture", &TreeSample::tapRssKiB);
  row("session and its tools", &TreeSample::treeRssKiB);
}

void writeIdle(const SoakRecord& r, std::ostream& out) {
  const auto percent = [](const IdleWindow& w) {
    // CPU seconds over wall seconds: 0.3 s used in a 10 s window is 3%. The sum covers several
    // processes, so it can pass 100 on a machine with more than one core. An empty window counts
    // as 0 instead of dividing by zero.
    return w.toSec > w.fromSec ? kPercent * w.cpuSec / (w.toSec - w.fromSec) : 0.0;
  };
  std::vector<double> silences;
  for (const IdleWindow& w : r.silences) silences.push_back(percent(w));
  out << fmt::format("CPU when idle (session and tools, % of one core): before speech {:.1f}",
                     percent(r.leadIn));
  // max_element on an empty list would return the end iterator, which must not be dereferenced.
  if (!silences.empty()) {
    out << fmt::format("; in {} silences, once the line had come, median {:.1f}, max {:.1f}",
                       silences.size(), median(silences),
                       *std::max_element(silences.begin(), silences.end()));
  }
  if (r.silencesNeverQuiet > 0) {
    out << fmt::format("; {} silences never quiet", r.silencesNeverQuiet);
  }
  out << "\n";
}

std::string lagLine(const char* name, const LagSummary& s) {
  // Says outright that the window was empty, as zeros would read like a perfect lag. When
  // utterances exist but all were missed, the median and maximum do print as 0.00, so read them
  // with the missed count.
  if (s.utterances == 0) return fmt::format("  {:<12} no utterance\n", name);
  return fmt::format("  {:<12} {:>3} utterances, {} missed, median {:.2f} s, max {:.2f} s\n", name,
                     s.utterances, s.missed, s.medianSec, s.maxSec);
}

}  // namespace

bool writeReport(const SoakOptions& options, const SoakRecord& r, std::ostream& out) {
  const AudioClock audio = audioClockOf(r);
  const std::vector<HeardLine> lines = heardLines(r, audio);
  const SoakOutcome outcome = analyse(r.played, lines, kLineMarginSec);
  // Taken from the last entry, so the played list has to be in playback order.
  const double endSec = r.played.empty() ? 0 : r.played.back().endSec;

  out << fmt::format(
      "live soak: {:.0f} s asked, {} utterances played with {:.0f} s of silence after each, {} "
      "finished lines; audio block {:.0f} ms\n",
      options.seconds, r.played.size(), options.silenceSec, lines.size(), audio.blockSec * 1000.0);
  out << "machine load (1, 5, 15 min): " << r.loadAtStart << " at the start, " << r.loadAtEnd
      << " at the end\n";
  writeMemory(r, out);
  writeIdle(r, out);
  out << "lag from the end of an utterance to its last finished line:\n";
  const LagSummary first = summariseLags(r.played, outcome, 0, kMinuteSec);
  // Starting no earlier than 60 s keeps this window apart from the first minute: a last end at 90
  // s gives [60, 91), one at 600 s gives [540, 601). The extra second is there because the window
  // excludes its upper end, which would drop the final utterance. A run whose speech ends before
  // 59 s gets an empty window.
  const LagSummary last =
      summariseLags(r.played, outcome, std::max(kMinuteSec, endSec - kMinuteSec), endSec + 1);
  const LagSummary all = summariseLags(r.played, outcome, 0, endSec + 1);
  out << lagLine("first minute", first) << lagLine("last minute", last) << lagLine("all", all);
  out << fmt::format("  trend        {:+.2f} s of lag per minute of run (least squares)\n",
                     lagTrendPerMinute(r.played, outcome));
  std::vector<double> shares;
  // Utterances no line came for are counted here too, unlike in the lag medians.
  for (const UtteranceOutcome& u : outcome.utterances) shares.push_back(u.wordShare);
  out << fmt::format("words heard: median share {:.0f}% of each utterance's reference\n",
                     kPercent * median(shares));
  out << fmt::format("finished lines in silence: {}\n", outcome.inSilence.size());
  for (const HeardLine& l : outcome.inSilence) {
    out << fmt::format("  at {:.1f} s (audio {:.1f}-{:.1f} s): {}\n", l.arrivedSec, l.audioStartSec,
                       l.audioEndSec, l.text);
  }
  out << fmt::format("session exit: {} (code {}, signal {})\n",
                     r.stoppedInTime ? "on SIGTERM" : "killed after the stop limit", r.status.code,
                     r.status.signal);
  out << fmt::format("processes left over after exit: {}\n", r.leftovers.size());
  for (const std::string& p : r.leftovers) out << "  " << p << "\n";

  // Converted to double before subtracting, since an unsigned difference would wrap round when
  // memory shrank. A negative growth meets the bound.
  const double growthMiB = mib(r.atEnd.treeRssKiB) - mib(r.atStart.treeRssKiB);
  struct Bound {
    const char* what;
    bool holds;
  };
  // Only these decide the result; idle CPU, the lag trend and the share of words heard are printed
  // for the reader alone. The lag bound compares medians, so a first minute at 1.2 s allows up to
  // 2.2 s in the last, and it holds without a comparison when either window has no utterance.
  const Bound bounds[] = {
      {"memory flat", growthMiB <= kFlatMemoryMiB},
      {"no process left over", r.leftovers.empty()},
      {"clean exit on SIGTERM", r.stoppedInTime && r.status.success()},
      {"lag does not grow", first.utterances == 0 || last.utterances == 0 ||
                                last.medianSec <= first.medianSec + kLagGrowthSec},
      {"no text in silence", outcome.inSilence.empty()},
  };
  bool allHold = true;
  for (const Bound& b : bounds) {
    out << fmt::format("{:<24} {}\n", b.what, b.holds ? "yes" : "NO");
    // The loop goes on after a failed bound so that the report shows the state of each one.
    allHold = allHold && b.holds;
  }
  return allHold;
}

}  // namespace soak
