// One soak run: a private sound server, the live session (a copy of voice_engine beside copies
// of loopback_capture and system_dictation, on the built-in recogniser, system audio, English),
// recorded speech played into the server's output with silence after each utterance, and the
// session's memory, CPU time and finished lines taken along the way.
// Thread rule: runSoak blocks its caller for the run's length.
#pragma once

#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/clock.h"
#include "base/error.h"
#include "bench/live_soak/soak_analysis.h"
#include "bench/live_soak/soak_playlist.h"
#include "bench/live_soak/soak_processes.h"
#include "tests/support/event_line_reader.h"

namespace soak {

struct SoakOptions {
  double seconds = 600;    // the whole run, the silence before the first utterance included
  double silenceSec = 8;   // after each utterance
  double leadInSec = 10;   // silence before the first utterance: idle CPU and starting memory
  std::string programs;    // folder with voice_engine, loopback_capture and system_dictation
  std::string recordings;  // folder of transcribed recordings
};

// A stretch of silence and the CPU time the session and its tools used in it.
struct IdleWindow {
  double fromSec = 0;
  double toSec = 0;
  double cpuSec = 0;
};

struct SoakRecord {
  std::vector<PlayedUtterance> played;
  std::vector<test_support::TimedEvent> events;
  base::Clock::TimePoint start{};  // time 0 of every figure
  TreeSample atStart, afterFirstMinute, atEnd, peak;
  bool haveFirstMinute = false;
  IdleWindow leadIn;
  std::vector<IdleWindow> silences;    // from when each line had come, to the next utterance
  size_t silencesNeverQuiet = 0;       // silences without such a stretch of 2 s
  std::vector<std::string> leftovers;  // processes still there after the session exited
  base::ExitStatus status;
  bool stoppedInTime = false;
  std::string errors;                  // the session's standard error
  std::string loadAtStart, loadAtEnd;  // the machine's load averages, as /proc/loadavg has them
};

// Fails when something needed is missing (programs, recordings, the sound server) or the
// session never started listening, with the reason.
base::Result<SoakRecord> runSoak(const std::vector<Recording>& recordings,
                                 const SoakOptions& options, base::Clock& clock);

// Seconds of `at` since the run's start.
double secondsSince(base::Clock::TimePoint start, base::Clock::TimePoint at);

}  // namespace soak
