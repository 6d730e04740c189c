/*
 * Runs one timed session of the voice engine against a private PulseAudio server and gathers what
 * is needed to judge it. runSoak copies the programs into a temporary folder, starts the engine
 * there and waits for it to listen; from that moment record.start is time 0. It then measures a
 * silent lead-in and alternates playing a recording with a silence until the next pair would not
 * fit. The waiting helpers sample the process tree as they wait, so peaks gather in the shared
 * SoakRecord during the waits. The engine is stopped before the collected events and error text
 * are copied out.
 */
#include "bench/live_soak/soak_run.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/output_collector.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_folder.h"

namespace soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDomain = "soak";
constexpr int kCannotRun = -1;
constexpr const char* kListening = "듣는 중…";
const char* const kPrograms[] = {"voice_engine", "loopback_capture", "system_dictation"};
constexpr auto kStartLimit = 60s;  // to "listening" and the first audio block
constexpr auto kStopLimit = 10s;
constexpr auto kStep = 250ms;
constexpr double kSampleEverySec = 1.0;
constexpr double kFirstMinuteSec = 60.0;
// The lead-in's idle measure starts this far in, once the session has settled.
constexpr double kLeadInSettleSec = 2.0;
// A silence counts as idle from when the utterance's line has come and no recogniser runs;
// a quiet stretch shorter than this is not measured.
constexpr double kMinIdleSec = 2.0;

// The three load averages: the figures depend on what else the machine is doing.
std::string loadAverages() {
  // If the file cannot be read the three strings stay empty and the result is just two spaces; the
  // run goes on.
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

base::Error cannotRun(std::string message) {
  return base::Error{kDomain, kCannotRun, std::move(message)};
}

// An empty `msg` matches an event of the type whatever its message.
bool hasEvent(const std::vector<test_support::TimedEvent>& events, const std::string& type,
              const std::string& msg) {
  return std::any_of(events.begin(), events.end(), [&](const test_support::TimedEvent& e) {
    return test_support::eventType(e.event) == type &&
           (msg.empty() || e.event.value("msg", "") == msg);
  });
}

// Each figure keeps its own maximum, so the peak may combine values from different samples and
// need not describe one moment.
void keepPeak(TreeSample& peak, const TreeSample& sample) {
  peak.engineRssKiB = std::max(peak.engineRssKiB, sample.engineRssKiB);
  peak.tapRssKiB = std::max(peak.tapRssKiB, sample.tapRssKiB);
  peak.treeRssKiB = std::max(peak.treeRssKiB, sample.treeRssKiB);
  peak.processes = std::max(peak.processes, sample.processes);
}

// Waits until `untilSec` of the run, sampling the session once a second for the peaks.
void waitSampling(base::Clock& clock, base::Clock::TimePoint start, double untilSec, pid_t engine,
                  SoakRecord& record) {
  // Starting at the current time makes every call that has to wait take a sample at once, however
  // short the wait.
  double nextSample = secondsSince(start, clock.now());
  while (secondsSince(start, clock.now()) < untilSec) {
    const double now = secondsSince(start, clock.now());
    if (now >= nextSample) {
      keepPeak(record.peak, sampleTree(engine));
      // Counted from this sample, not from the planned time, so a late sample does not cause a
      // burst of catching up.
      nextSample = now + kSampleEverySec;
    }
    // The last sleep is cut to what is left: at 9.9 s of a wait until 10 s it sleeps 0.1 s, not a
    // full step.
    clock.sleep_for(
        std::min<base::Clock::Duration>(kStep, std::chrono::duration_cast<base::Clock::Duration>(
                                                   std::chrono::duration<double>(untilSec - now))));
  }
}

// Waits, sampling, until a finished line has come after `sinceSec` and no recogniser runs, or
// until `latestSec`.
void waitForQuiet(base::Clock& clock, base::Clock::TimePoint start, double sinceSec,
                  double latestSec, pid_t engine, const test_support::EventLineReader& reader,
                  SoakRecord& record) {
  // Only arrival time counts, so a line that came while the recording was still playing does not
  // satisfy this.
  const auto lineSince = [&] {
    const std::vector<test_support::TimedEvent> events = reader.events();
    return std::any_of(events.begin(), events.end(), [&](const test_support::TimedEvent& e) {
      return test_support::eventType(e.event) == "text" &&
             secondsSince(start, e.arrived) >= sinceSec;
    });
  };
  while (secondsSince(start, clock.now()) < latestSec) {
    // The line is tested first, so the process tree is read here only once a line has come. Both
    // must hold: a recogniser still running would put its CPU time into the idle figure.
    if (lineSince() && sampleTree(engine).busyTools == 0) return;
    // Advances by one step, or less when `latestSec` is nearer, and samples for the peaks at each
    // step.
    waitSampling(clock, start,
                 std::min(latestSec, secondsSince(start, clock.now()) +
                                         std::chrono::duration<double>(kStep).count()),
                 engine, record);
  }
}

// CPU time over a stretch of silence from `fromSec` to `toSec`.
IdleWindow measureIdle(base::Clock& clock, base::Clock::TimePoint start, double fromSec,
                       double toSec, pid_t engine, SoakRecord& record) {
  waitSampling(clock, start, fromSec, engine, record);
  // The CPU figure is a difference of two running totals, so work done before `fromSec` drops out.
  // The start time is read again because the wait may end a little late.
  const double before = sampleTree(engine).cpuSec;
  const double from = secondsSince(start, clock.now());
  waitSampling(clock, start, toSec, engine, record);
  return {from, secondsSince(start, clock.now()), sampleTree(engine).cpuSec - before};
}

}  // namespace

double secondsSince(base::Clock::TimePoint start, base::Clock::TimePoint at) {
  return std::chrono::duration<double>(at - start).count();
}

base::Result<SoakRecord> runSoak(const std::vector<Recording>& recordings,
                                 const SoakOptions& options, base::Clock& clock) {
  for (const char* program : kPrograms) {
    if (!fs::exists(fs::path(options.programs) / program)) {
      return std::unexpected(
          cannotRun(std::string(program) + " is not built in " + options.programs));
    }
  }
  // Tools the session leaves behind come to us, so they can be counted.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Locals are destroyed in reverse order, so this folder outlasts the engine object, whose
  // program and output file lie in it.
  test_support::TempFolder temp("live_soak");
  if (temp.path().empty()) return std::unexpected(cannotRun("cannot make a temporary folder"));
  base::Result<std::unique_ptr<test_support::PulseDaemon>> pulse =
      test_support::PulseDaemon::start();
  if (!pulse) return std::unexpected(pulse.error());

  const fs::path bin = temp.path() / "bin";
  const fs::path home = temp.path() / "home";
  fs::create_directories(bin);
  fs::create_directories(home);
  for (const char* program : kPrograms) {
    fs::copy_file(fs::path(options.programs) / program, bin / program);
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  base::SpawnOptions spawn;
  spawn.argv = {(bin / "voice_engine").string(),
                "--model-choice",
                "apple-ane",
                "--source",
                "system",
                "--language",
                "en",
                "--out",
                (temp.path() / "out" / "live.txt").string()};
  spawn.env = (*pulse)->clientEnv();
  // HOME points into the temporary folder, so what the session looks up under it is not the user's
  // own.
  spawn.env.insert({{"HOME", home.string()}, {"QUENDA_MODELS_DIR", (home / "models").string()}});
  // Values inherited from the caller's shell are removed; PULSE_SINK or PULSE_SOURCE, for one,
  // would steer the session to another device.
  spawn.unset_env = {"PULSE_SINK", "PULSE_SOURCE", "SYSTEM_DICTATION_MODELS",
                     "QUENDA_MODEL_BASE_URL"};
  spawn.pipe_stdin = true;  // the session's commands; kept open for the run
  spawn.pipe_stdout = true;
  spawn.pipe_stderr = true;
  base::Result<base::ChildProcess> engine = base::ChildProcess::spawn(spawn);
  if (!engine) return std::unexpected(engine.error());
  test_support::EventLineReader reader(engine->stdout_fd(), clock);
  test_support::OutputCollector errors(engine->stderr_fd());
  const pid_t enginePid = engine->pid();

  // Both events are required: the status shows that the session listens, a level event that audio
  // arrives.
  const bool started = reader.waitFor(
      [](const std::vector<test_support::TimedEvent>& events) {
        return hasEvent(events, "status", kListening) && hasEvent(events, "level", "");
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  if (!started) {
    // Killed and reaped first, then the readers are joined, so the message holds the error text
    // collected up to the end.
    engine->kill();
    engine->wait();
    reader.join();
    errors.join();
    return std::unexpected(cannotRun("the session did not start listening: " + errors.bytes()));
  }

  SoakRecord record;
  // Taken after start-up, so the time spent getting ready does not count towards options.seconds.
  record.start = clock.now();
  record.loadAtStart = loadAverages();
  // With the default options this covers 2 s to 10 s, about 8 s of idle time.
  record.leadIn =
      measureIdle(clock, record.start, kLeadInSettleSec, options.leadInSec, enginePid, record);
  record.atStart = sampleTree(enginePid);
  for (size_t i = 0;; i = (i + 1) % recordings.size()) {
    const Recording& next = recordings[i];
    // The recording and its silence must both fit. With 600 s in all and 8 s of silence, a 5 s
    // recording still plays at 587 s (600 is not above 600) but ends the loop at 588 s.
    if (secondsSince(record.start, clock.now()) + next.seconds + options.silenceSec >
        options.seconds) {
      break;
    }
    base::Result<std::string> played = (*pulse)->runClient(
        {"paplay", std::string("--device=") + test_support::PulseDaemon::kSinkName, next.path});
    if (!played) {
      record.errors += "paplay: " + played.error().describe() + "\n";
      break;
    }
    // paplay ends when the server has played the last sample.
    const double endSec = secondsSince(record.start, clock.now());
    // The start is worked back from the end, which leaves out paplay's own start-up: a 5 s
    // recording ending at 25 s is noted as 20 to 25.
    record.played.push_back({next.words, endSec - next.seconds, endSec});
    const double silenceEnd = endSec + options.silenceSec;
    // Stops kMinIdleSec before the silence ends. For speech ending at 20 s with 8 s of silence,
    // quiet at 23.5 s gives an idle window from there to 28 s; a wait running past 26 s leaves too
    // little and is counted instead.
    waitForQuiet(clock, record.start, endSec, silenceEnd - kMinIdleSec, enginePid, reader, record);
    const double quietFrom = secondsSince(record.start, clock.now());
    if (silenceEnd - quietFrom >= kMinIdleSec) {
      record.silences.push_back(
          measureIdle(clock, record.start, quietFrom, silenceEnd, enginePid, record));
    } else {
      ++record.silencesNeverQuiet;
      // The rest of the silence is still waited out, so the spacing between utterances stays the
      // same.
      waitSampling(clock, record.start, silenceEnd, enginePid, record);
    }
    // Taken once, after the first silence that ends at 60 s or later. A run that stops sooner
    // leaves haveFirstMinute false and the sample at its defaults.
    if (!record.haveFirstMinute && silenceEnd >= kFirstMinuteSec) {
      record.afterFirstMinute = sampleTree(enginePid);
      record.haveFirstMinute = true;
    }
  }
  record.atEnd = sampleTree(enginePid);
  // These two samples were taken outside waitSampling, so they are merged here to keep the peak
  // from lying below them.
  keepPeak(record.peak, record.atStart);
  keepPeak(record.peak, record.atEnd);
  record.loadAtEnd = loadAverages();

  engine->terminate();
  // The exit is polled every 25 ms for up to 10 s; after that the engine is killed and
  // stoppedInTime stays false, so `status` is then that of the kill or of a very late exit.
  const base::Clock::TimePoint giveUp = clock.now() + kStopLimit;
  std::optional<base::ExitStatus> status;
  while (!(status = engine->try_wait()) && clock.now() < giveUp) clock.sleep_for(kStep / 10);
  record.stoppedInTime = status.has_value();
  if (!status) {
    engine->kill();
    status = engine->wait();
  }
  record.status = *status;
  reader.join();
  errors.join();
  // Looked for only after the engine has been reaped: its orphans are handed to this process, the
  // subreaper, when it exits.
  record.leftovers = strayChildren(true);
  record.events = reader.events();
  // Appended, so a paplay failure noted in the loop stays in front of the session's own output.
  record.errors += errors.bytes();
  return record;
}

}  // namespace soak
