// Real audio through the live session: an English sentence spoken by espeak-ng is played on the
// system output of a private sound server, captured by the real loopback_capture, cut into an
// utterance by a copied voice_engine on the built-in recogniser and read by the real
// system_dictation. It must come out as a finished "System" line with rising word times, after
// its clearing partial, as a transcript line, with most of the spoken words.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/clock.h"
#include "tests/support/event_line_reader.h"
#include "tests/support/process_table.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/spoken_words.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventType;
using test_support::TimedEvent;

const fs::path kBuiltPrograms = LC_BINARY_DIR "/bin";
// A sentence the built-in US English model hears well when espeak-ng's US voice says it.
constexpr const char* kSentence = "i think it is going to rain tomorrow";
// Share of the spoken words the finished lines must hold: the recogniser misses a word now and
// then, and the start of an utterance can be clipped by the voice-activity test.
constexpr double kMinWordShare = 0.6;
// Limits that keep a failing run well within a minute; a passing one takes a few seconds.
constexpr auto kListeningLimit = 15s;  // start-up, on a loaded machine too
constexpr auto kTapLimit = 5s;         // from "listening" to the capture tool running
constexpr auto kFirstAudioLimit = 5s;  // from then to the first block of audio
constexpr auto kHeardLimit = 20s;      // from the end of playback to enough finished words
constexpr auto kLineLimit = 3s;        // from the last "text" event to its transcript line
constexpr auto kStopLimit = 10s;       // SIGTERM to exit, tools included
constexpr auto kSpeakLimit = 30s;
constexpr auto kPollStep = 20ms;
// The kernel keeps the first 15 characters of a program's name.
constexpr const char* kTapProcessName = "loopback_captur";
const char* const kListening = "듣는 중…";

bool isSystemText(const TimedEvent& e) {
  return eventType(e.event) == "text" && e.event.value("speaker", "") == "System";
}

std::vector<std::string> heardWords(const std::vector<TimedEvent>& events) {
  std::vector<std::string> heard;
  for (const TimedEvent& e : events) {
    if (!isSystemText(e)) continue;
    for (std::string& w : test_support::spokenWords(e.event.value("committed_text", "")))
      heard.push_back(w);
  }
  return heard;
}

// The events for a failure message; the many "level" events only as their count and peak.
std::string describe(const std::vector<TimedEvent>& events) {
  std::string out;
  int levels = 0;
  double loudest = 0;
  for (const TimedEvent& e : events) {
    if (eventType(e.event) == "level") {
      ++levels;
      loudest = std::max(loudest, e.event.value("rms", 0.0));
      continue;
    }
    if (eventType(e.event) == "telemetry") continue;
    out += e.event.dump() + "\n";
  }
  return out + std::to_string(levels) + " level events, the loudest " + std::to_string(loudest) +
         "\n";
}

std::vector<std::string> fileLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void installCopy(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

// Children of this process other than the sound server: left behind by voice_engine, they came
// to us because we are their subreaper. Killed and reaped here so they cannot outlive the test.
std::vector<std::string> reapLeftovers() {
  std::vector<std::string> left;
  for (const test_support::ProcessInfo& p : test_support::ProcessTable().childrenOf(::getpid())) {
    if (p.name == "pulseaudio") continue;
    left.push_back(p.name + " (" + std::to_string(p.pid) + ", state " + p.state + ")");
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);
  }
  return left;
}

// Whether `engine` runs loopback_capture, waiting for it a little: the tool is started just
// before the session says it listens, and may still be on its way to exec.
bool tapStarted(pid_t engine, base::Clock& clock) {
  const base::Clock::TimePoint giveUp = clock.now() + kTapLimit;
  do {
    const std::vector<test_support::ProcessInfo> tools =
        test_support::ProcessTable().descendantsOf(engine);
    if (std::any_of(tools.begin(), tools.end(),
                    [](const test_support::ProcessInfo& p) { return p.name == kTapProcessName; })) {
      return true;
    }
    clock.sleep_for(kPollStep);
  } while (clock.now() < giveUp);
  return false;
}

TEST(LiveRealAudio, SpokenSentenceBecomesAFinishedSystemLineAndATranscriptLine) {
  for (const char* program : {"voice_engine", "loopback_capture", "system_dictation"}) {
    ASSERT_TRUE(fs::exists(kBuiltPrograms / program))
        << program << " is not built in " << kBuiltPrograms;
  }
  ASSERT_TRUE(fs::exists("/usr/bin/espeak-ng")) << "espeak-ng (package espeak-ng) speaks the text";
  ASSERT_TRUE(fs::exists("/usr/bin/paplay")) << "paplay (package pulseaudio-utils) plays it";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test_support::TempFolder temp("live_real_audio");
  ASSERT_FALSE(temp.path().empty());
  auto pulse = test_support::PulseDaemon::start();
  ASSERT_TRUE(pulse) << pulse.error().describe();

  // The session finds its tools beside its own executable.
  const fs::path bin = temp.path() / "bin";
  const fs::path home = temp.path() / "home";
  fs::create_directories(bin);
  fs::create_directories(home);
  for (const char* program : {"voice_engine", "loopback_capture", "system_dictation"}) {
    installCopy(kBuiltPrograms / program, bin / program);
  }
  const fs::path speech = temp.path() / "speech.wav";
  {
    base::SpawnOptions speak;
    speak.argv = {"espeak-ng", "-v", "en-us", "-w", speech.string(), kSentence};
    base::Result<base::ChildProcess::Output> spoken = base::run_process(speak, kSpeakLimit);
    ASSERT_TRUE(spoken && spoken->status.success()) << "espeak-ng could not speak the sentence";
  }

  const fs::path transcript = temp.path() / "out" / "live.txt";
  base::SpawnOptions spawn;
  spawn.argv = {(bin / "voice_engine").string(),
                "--model-choice",
                "apple-ane",
                "--source",
                "system",
                "--language",
                "en",
                "--out",
                transcript.string()};
  spawn.env = (*pulse)->clientEnv();
  spawn.env.insert({{"HOME", home.string()}, {"QUENDA_MODELS_DIR", (home / "models").string()}});
  spawn.unset_env = {"PULSE_SINK", "PULSE_SOURCE", "SYSTEM_DICTATION_MODELS",
                     "QUENDA_MODEL_BASE_URL"};
  spawn.pipe_stdin = true;  // kept open: the session reads its commands there
  spawn.pipe_stdout = true;
  base::Result<base::ChildProcess> engine = base::ChildProcess::spawn(spawn);
  ASSERT_TRUE(engine) << engine.error().describe();
  base::Clock& clock = base::SystemClock::instance();
  test_support::EventLineReader reader(engine->stdout_fd(), clock);

  const bool listening = reader.waitFor(
      [](const std::vector<TimedEvent>& events) {
        return std::any_of(events.begin(), events.end(), [](const TimedEvent& e) {
          return eventType(e.event) == "status" && e.event.value("msg", "") == kListening;
        });
      },
      kListeningLimit);
  const bool tapRunning = listening && tapStarted(engine->pid(), clock);
  // The tool writes audio only once it follows the sound server's streams; a sentence played
  // before that would be rendered ahead, out of its reach.
  const bool tapDelivers =
      tapRunning && reader.waitFor(
                        [](const std::vector<TimedEvent>& events) {
                          return std::any_of(events.begin(), events.end(), [](const TimedEvent& e) {
                            return eventType(e.event) == "level";
                          });
                        },
                        kFirstAudioLimit);

  bool heardEnough = false;
  if (tapDelivers) {
    base::Result<std::string> played = (*pulse)->runClient(
        {"paplay", std::string("--device=") + test_support::PulseDaemon::kSinkName,
         speech.string()});
    EXPECT_TRUE(played) << played.error().describe();
    const std::vector<std::string> spoken = test_support::spokenWords(kSentence);
    heardEnough = reader.waitFor(
        [&](const std::vector<TimedEvent>& events) {
          return test_support::spokenWordShare(spoken, heardWords(events)) >= kMinWordShare;
        },
        kHeardLimit);
    // The transcript line follows its event.
    reader.waitFor(
        [&](const std::vector<TimedEvent>& events) {
          const auto texts = std::count_if(events.begin(), events.end(), isSystemText);
          return texts > 0 && fileLines(transcript).size() >= static_cast<size_t>(texts);
        },
        kLineLimit);
  }

  engine->terminate();
  const base::Clock::TimePoint giveUp = clock.now() + kStopLimit;
  std::optional<base::ExitStatus> status;
  while (!(status = engine->try_wait()) && clock.now() < giveUp) clock.sleep_for(kPollStep);
  if (!status) engine->kill();
  reader.join();
  const std::vector<std::string> leftovers = reapLeftovers();
  const std::vector<TimedEvent> events = reader.events();

  ASSERT_TRUE(listening) << "voice_engine never said it listens:\n" << describe(events);
  ASSERT_TRUE(tapRunning) << "voice_engine runs no loopback_capture:\n" << describe(events);
  ASSERT_TRUE(tapDelivers) << "the session's audio never came:\n" << describe(events);
  ASSERT_TRUE(status.has_value()) << "voice_engine did not stop on SIGTERM";
  EXPECT_TRUE(status->success()) << "exit code " << status->code << ", signal " << status->signal;
  EXPECT_TRUE(leftovers.empty()) << "left running after exit: "
                                 << ::testing::PrintToString(leftovers);

  std::vector<size_t> textAt;
  for (size_t i = 0; i < events.size(); ++i) {
    if (isSystemText(events[i])) textAt.push_back(i);
  }
  ASSERT_FALSE(textAt.empty()) << "no finished System line; events:\n" << describe(events);
  std::string heard;
  for (const std::string& w : heardWords(events)) heard += (heard.empty() ? "" : " ") + w;
  RecordProperty("heard", heard);
  EXPECT_TRUE(heardEnough) << "heard \"" << heard << "\" for \"" << kSentence << "\"";

  for (const size_t at : textAt) {
    const nlohmann::json& text = events[at].event;
    SCOPED_TRACE(text.dump());
    ASSERT_GT(at, 0u);
    const nlohmann::json& before = events[at - 1].event;
    EXPECT_EQ(eventType(before), "partial") << "the line is not preceded by its clearing partial";
    EXPECT_EQ(before.value("text", "?"), "");
    EXPECT_EQ(before.value("speaker", ""), "System");
    ASSERT_TRUE(text.contains("words") && text["words"].is_array());
    std::vector<std::string> timedWords;
    uint64_t previousEnd = 0;
    for (const nlohmann::json& word : text["words"]) {
      const uint64_t start = word.at("start_ms").get<uint64_t>();
      const uint64_t end = word.at("end_ms").get<uint64_t>();
      EXPECT_GE(start, previousEnd) << word.dump();
      EXPECT_GT(end, start) << word.dump();
      previousEnd = end;
      timedWords.push_back(word.at("w").get<std::string>());
    }
    std::vector<std::string> committed;
    std::istringstream in(text.value("committed_text", ""));
    for (std::string w; in >> w;) committed.push_back(w);
    EXPECT_EQ(timedWords, committed) << "the timed words are not the line's words";
  }

  const std::vector<std::string> lines = fileLines(transcript);
  ASSERT_EQ(lines.size(), textAt.size()) << "one transcript line for each finished line";
  const std::regex linePattern(R"(\[\d\d:\d\d:\d\d\] \[시스템\] (.+))");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(lines[i], match, linePattern)) << lines[i];
    EXPECT_EQ(lines[i], events[textAt[i]].event.value("text", ""));
    if (match.size() > 1) {
      EXPECT_EQ(match[1].str(), events[textAt[i]].event.value("committed_text", ""));
    }
  }
  struct stat info {};
  ASSERT_EQ(::stat(transcript.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the transcript holds what was said: owner only";
}

}  // namespace
