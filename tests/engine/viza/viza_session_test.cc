// The live session on scripted engines, model stores and captures: engine loading, start-up
// events, channel reconciling and the pass loop's pace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/viza/apple_speech_helper.h"
#include "engine/viza/audio_channels.h"
#include "engine/viza/viza_streaming_session.h"
#include "engine/viza/wav_writer.h"
#include "tests/engine/viza/session_fakes.h"

namespace viza {
namespace {

using testing::CaptureLog;
using testing::EngineLog;
using testing::ScriptedCapture;
using testing::ScriptedEngine;
using testing::ScriptedStore;
using testing::SleepRecordingClock;

// An event pipe whose lines the test reads back.
class EventPipe {
 public:
  EventPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    writeFd_ = fds[1];
    // Lets take() stop when the pipe is empty. A blocking read would hang, because the write end
    // stays open in this same process.
    fcntl(readFd_, F_SETFL, O_NONBLOCK);
    emitter_ = std::make_unique<Emitter>(writeFd_);
  }
  ~EventPipe() {
    // closeReader may have run already in a test; it checks the descriptor, so a second call does
    // nothing.
    closeReader();
    close(writeFd_);
  }
  Emitter& emitter() { return *emitter_; }

  // Every complete line written so far.
  std::vector<nlohmann::json> take() {
    char chunk[4096];
    // Ends when the pipe is empty, since the read then returns -1, or at once when the reader has
    // been closed.
    for (ssize_t got; readFd_ >= 0 && (got = read(readFd_, chunk, sizeof chunk)) > 0;) {
      pending_.append(chunk, static_cast<size_t>(got));
    }
    std::vector<nlohmann::json> events;
    // Only text up to a newline is parsed. An unfinished line stays in pending_ and is completed
    // by the next call.
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      events.push_back(nlohmann::json::parse(pending_.substr(0, end)));
      pending_.erase(0, end + 1);
    }
    return events;
  }
  // Ends the session's loop: its writer sees the reader gone.
  void closeReader() {
    if (readFd_ >= 0) close(readFd_);
    // Marks the reader as closed, so neither take() nor the destructor touches a descriptor number
    // that may since have been reused.
    readFd_ = -1;
  }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::string pending_;
  std::unique_ptr<Emitter> emitter_;
};

// "type: msg" of each event ("models" events as "models: <current>").
std::vector<std::string> describe(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const nlohmann::json& e : events) {
    const std::string type = e["type"];
    if (type == "models") {
      out.push_back("models: " + e["current"].get<std::string>());
    } else if (type == "download") {
      // Only the fact of a download event is kept; its other fields are not compared.
      out.push_back("download");
    } else {
      out.push_back(type + ": " + e.value("msg", ""));
    }
  }
  return out;
}

// Everything a session touches, scripted. The session keeps pointers into the rig and its engine
// factory captures `this`, so the rig must outlive the session; tests declare it first.
struct SessionRig {
  EventPipe events;
  ScriptedStore store;
  ScriptedCapture capture;
  // Shared with the scripted engines, so builds, glossaries and languages can be read here even
  // after an engine has been replaced.
  std::shared_ptr<EngineLog> engineLog = std::make_shared<EngineLog>();
  // Read when an engine is built, not when the session is made, so a test can switch it between
  // two loads.
  bool engineBuildFails = false;
  bool alignerLoads = true;
  SleepRecordingClock clock;
  // The session reads commands from the first end. Nothing is written to the second, but it stays
  // open so the reader doesn't see the end of input.
  int commandFds[2] = {-1, -1};

  SessionRig() { EXPECT_EQ(pipe2(commandFds, O_CLOEXEC), 0); }
  ~SessionRig() {
    close(commandFds[0]);
    close(commandFds[1]);
  }

  std::unique_ptr<VizaStreamingSession> make(const std::string& source, const std::string& choice,
                                             std::vector<int32_t> pids = {},
                                             std::string outPath = "") {
    LiveSessionSetup setup;
    setup.source = source;
    setup.engineChoice = choice;
    // Not a default of the rig's tests by chance: TranscribeAudio checks that this language
    // reaches the engine.
    setup.promptLanguage = "Japanese";
    setup.targetPids = std::move(pids);
    setup.transcriptPath = std::move(outPath);
    setup.emitter = &events.emitter();
    setup.commands = std::make_shared<VizaIPCController>(commandFds[0]);
    setup.clock = &clock;
    SessionDeps deps;
    deps.models = store.store();
    deps.capture = capture.factory();
    deps.engineFactory = [this](const std::string& dir, const std::optional<std::string>& kernels,
                                bool) -> base::Result<std::shared_ptr<SessionEngine>> {
      // The session must pass on the kernel list it gets from the store; a wrong or absent one is
      // reported for every engine built.
      EXPECT_EQ(kernels, std::optional<std::string>("/kernels.list"));
      if (engineBuildFails) return std::unexpected(base::Error{"QwenOnDeviceASR", -2, "커널 없음"});
      // Recorded after the failure check, so the list counts only engines that were really built.
      engineLog->builtFolders.push_back(dir);
      return std::make_shared<ScriptedEngine>(dir, alignerLoads, engineLog);
    };
    return std::make_unique<VizaStreamingSession>(std::move(setup), std::move(deps));
  }
};

TEST(LoadEngine, BuiltinChoiceNeedsNoFolderAndDropsTheEngine) {
  SessionRig rig;
  rig.store.folders = {{"korv-omega", "/m/omega"}, {"fa", "/m/fa"}};
  auto session = rig.make("mic", "korv-omega");
  // Loads a real engine and aligner first, so the built-in choice has something to drop.
  ASSERT_TRUE(session->loadEngine("korv-omega", false));
  ASSERT_NE(session->engine(), nullptr);
  EXPECT_TRUE(session->hasFA());

  // Forgets the lookups of the first load, so the check below sees only those made for the
  // built-in choice.
  rig.store.resolved.clear();
  // Downloads are allowed here on purpose: even then the built-in choice must neither look for a
  // folder nor fetch one.
  EXPECT_TRUE(session->loadEngine("apple-ane", true));
  EXPECT_EQ(session->modelChoice(), "apple-ane");
  EXPECT_EQ(session->engine(), nullptr);
  EXPECT_FALSE(session->hasFA());
  EXPECT_TRUE(rig.store.resolved.empty()) << "no folder lookup for the built-in recogniser";
  EXPECT_TRUE(rig.events.take().empty());

  // Only the exact spelling is the built-in recogniser.
  EXPECT_FALSE(session->loadEngine("Apple-ANE", false));
  EXPECT_EQ(rig.store.resolved, std::vector<std::string>{"Apple-ANE"});
}

// Each case lists what is on disk, what the download can supply and what must follow: the fetches
// in order, the events and the aligner state.
TEST(LoadEngine, MissingFoldersAreDownloadedOrReported) {
  struct Case {
    const char* choice;
    // Folders already on disk, keyed by model name; "fa" is the aligner.
    std::map<std::string, std::string> folders;
    // Folders that turn up only when they are downloaded. A name in neither map makes the download
    // fail.
    std::map<std::string, std::string> downloadable;
    bool allowDownload;
    // Concerns the engine alone. When only the aligner can't be fetched, the load still succeeds
    // without an error event and hasFA is false.
    bool loads;
    std::vector<std::string> downloads;
    std::vector<std::string> events;
    bool hasFA;
  };
  const std::string preparing = "status: 음성 인식 준비 중…";
  const std::string aligning = "status: '문장 맞추기' 보정팩을 내려받는 중…";
  const std::string noFolder = "error: 모델 폴더를 찾을 수 없습니다.";
  // For "korv-omega-fa" with nothing on disk, the engine is fetched first and then the aligner,
  // each with its own status before its download event. With downloads off, the lack of an engine
  // is an error but the lack of an aligner is silent.
  const Case cases[] = {
      {"korv-omega",
       {},
       {{"korv-omega", "/m/o"}},
       true,
       true,
       {"korv-omega"},
       {preparing, "download"},
       false},
      {"lite",
       {},
       {{"korv-omega-lite", "/m/l"}},
       true,
       true,
       {"korv-omega-lite"},
       {preparing, "download"},
       false},
      {"korv-omega-lite",
       {},
       {},
       true,
       false,
       {"korv-omega-lite"},
       {preparing, "download", noFolder},
       false},
      // Every other choice fetches the full model, also one the registry maps elsewhere.
      {"zor-u6", {}, {}, true, false, {"korv-omega"}, {preparing, "download", noFolder}, false},
      {"korv-omega", {}, {}, false, false, {}, {noFolder}, false},
      // The aligner is fetched only for a choice that uses it.
      {"korv-omega-fa",
       {{"korv-omega", "/m/o"}},
       {{"fa", "/m/fa"}},
       true,
       true,
       {"fa"},
       {aligning, "download"},
       true},
      {"korv-omega-fa",
       {{"korv-omega", "/m/o"}},
       {},
       true,
       true,
       {"fa"},
       {aligning, "download"},
       false},
      {"korv-omega-fa", {{"korv-omega", "/m/o"}}, {{"fa", "/m/fa"}}, false, true, {}, {}, false},
      {"korv-omega-fa",
       {},
       {{"korv-omega", "/m/o"}, {"fa", "/m/fa"}},
       true,
       true,
       {"korv-omega", "fa"},
       {preparing, "download", aligning, "download"},
       true},
      // An aligner folder on disk is used whatever the tier.
      {"lite", {{"korv-omega-lite", "/m/l"}, {"fa", "/m/fa"}}, {}, true, true, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + (c.allowDownload ? " with" : " without") +
                 " downloads, folders " + std::to_string(c.folders.size()));
    // A new rig for each case, so lookups, downloads and events don't add up over the table.
    SessionRig rig;
    rig.store.folders = c.folders;
    rig.store.downloadable = c.downloadable;
    auto session = rig.make("mic", c.choice);
    EXPECT_EQ(session->loadEngine(c.choice, c.allowDownload), c.loads);
    // The choice is taken over even when the load fails.
    EXPECT_EQ(session->modelChoice(), c.choice);
    EXPECT_EQ(rig.store.downloads, c.downloads);
    EXPECT_EQ(describe(rig.events.take()), c.events);
    EXPECT_EQ(session->engine() != nullptr, c.loads);
    EXPECT_EQ(session->hasFA(), c.hasFA);
  }
}

TEST(LoadEngine, SameFolderKeepsTheEngineAndANewOneGetsTheGlossary) {
  SessionRig rig;
  rig.store.folders = {{"korv-omega", "/m/o"}, {"korv-omega-lite", "/m/l"}};
  auto session = rig.make("mic", "korv-omega");
  ASSERT_TRUE(session->loadEngine("korv-omega", false));
  const std::shared_ptr<SessionEngine> first = session->engine();
  EXPECT_FALSE(session->hasFA());
  // A new engine is given terms only when there are some, so a load without a glossary makes no
  // call.
  EXPECT_TRUE(rig.engineLog->glossaries.empty()) << "no terms yet, none handed over";

  session->applyGlossaryTerms({"Quenda", "Zelo"});
  // Terms reach an engine that is already loaded straight away, without waiting for the next load.
  ASSERT_EQ(rig.engineLog->glossaries.size(), 1u);

  // A choice that resolves to the loaded folder costs nothing, and picks up a new aligner.
  rig.store.folders["fa"] = "/m/fa";
  ASSERT_TRUE(session->loadEngine("korv-omega-fa", false));
  // The same pointer proves that the engine was kept. Engines are compared by resolved folder, and
  // "korv-omega-fa" leads to /m/o just as "korv-omega" does.
  EXPECT_EQ(session->engine(), first);
  EXPECT_EQ(rig.engineLog->builtFolders, std::vector<std::string>{"/m/o"});
  EXPECT_TRUE(session->hasFA());
  EXPECT_EQ(rig.engineLog->alignerLoads, std::vector<std::string>{"/m/fa"});

  // A loaded aligner is not loaded again.
  ASSERT_TRUE(session->loadEngine("korv-omega", false));
  EXPECT_EQ(rig.engineLog->alignerLoads.size(), 1u);

  // Another folder builds a new engine that receives the terms in force.
  ASSERT_TRUE(session->loadEngine("lite", false));
  EXPECT_NE(session->engine(), first);
  EXPECT_EQ(rig.engineLog->builtFolders, (std::vector<std::string>{"/m/o", "/m/l"}));
  ASSERT_EQ(rig.engineLog->glossaries.size(), 2u);
  // The session keeps the terms itself; that is how the second engine gets them with no new
  // applyGlossaryTerms call.
  EXPECT_EQ(rig.engineLog->glossaries.back(), (std::vector<std::string>{"Quenda", "Zelo"}));
  EXPECT_TRUE(rig.events.take().empty());
}

TEST(LoadEngine, FailedAlignerLoadLeavesTheEngineWithoutIt) {
  SessionRig rig;
  rig.alignerLoads = false;
  rig.store.folders = {{"korv-omega", "/m/o"}, {"fa", "/m/fa"}};
  auto session = rig.make("mic", "korv-omega-fa");
  // The aligner is an extra: its failed load costs hasFA but not the engine, and the result is
  // still true.
  ASSERT_TRUE(session->loadEngine("korv-omega-fa", true));
  EXPECT_FALSE(session->hasFA());
  // One attempt, with no retry within the same load.
  EXPECT_EQ(rig.engineLog->alignerLoads.size(), 1u);
}

TEST(LoadEngine, BuildFailureKeepsThePreviousEngineButTakesTheChoice) {
  SessionRig rig;
  rig.store.folders = {{"korv-omega", "/m/o"}, {"korv-omega-lite", "/m/l"}};
  auto session = rig.make("mic", "korv-omega");
  ASSERT_TRUE(session->loadEngine("korv-omega", false));
  const std::shared_ptr<SessionEngine> first = session->engine();
  rig.engineBuildFails = true;
  // The folder for "lite" resolves, so the failure comes from the engine build and not from a
  // lookup.
  EXPECT_FALSE(session->loadEngine("lite", false));
  EXPECT_EQ(describe(rig.events.take()),
            std::vector<std::string>{"error: Metal 엔진 로드 실패: 커널 없음"});
  // The new engine replaces the old one only after a successful build, so the session can go on
  // transcribing.
  EXPECT_EQ(session->engine(), first);
  // After this failure the choice and the loaded engine disagree: the choice says "lite" while the
  // engine is still the one from /m/o.
  EXPECT_EQ(session->modelChoice(), "lite");
}

TEST(TranscribeAudio, EngineDecodesAndTheBuiltinChoiceGoesToTheTool) {
  SessionRig rig;
  rig.store.folders = {{"korv-omega", "/m/o"}};
  auto session = rig.make("mic", "korv-omega");
  ASSERT_TRUE(session->loadEngine("korv-omega", false));
  const std::vector<float> samples(16000, 0.1f);
  const std::vector<int32_t> prefix = {5, 6};
  const std::vector<int32_t> draft = {7};
  TranscribedText out = session->transcribeAudio(samples, 96, prefix, draft);
  // The scripted engine answers with its folder, the number of samples and the token limit, so one
  // string shows that all three arrived.
  EXPECT_EQ(out.text, "/m/o:16000:96");
  // The engine echoes the forced tokens: prefix {5, 6}, then draft {7}. Without a draft only the
  // prefix comes back.
  EXPECT_EQ(out.tokens, (std::vector<int32_t>{5, 6, 7}));
  out = session->transcribeAudio(samples, 96, prefix, std::nullopt);
  EXPECT_EQ(out.tokens, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(rig.engineLog->languages, (std::vector<std::string>{"Japanese", "Japanese"}));

  // No system_dictation beside the program: the built-in choice yields nothing.
  ASSERT_TRUE(session->loadEngine("apple-ane", false));
  EXPECT_FALSE(session->appleSpeechBin().has_value());
  out = session->transcribeAudio(samples, 96, prefix, draft);
  EXPECT_EQ(out.text, "");
  EXPECT_TRUE(out.tokens.empty());
  // Still two entries, so the engine was not asked a third time after the switch to the built-in
  // choice.
  EXPECT_EQ(rig.engineLog->languages.size(), 2u);
}

TEST(TranscribeAudio, ForcedTokensEndOnAWholeCharacterOfTheEnginesText) {
  SessionRig rig;
  rig.store.folders = {{"korv-omega", "/m/o"}};
  auto session = rig.make("mic", "korv-omega");
  ChannelStreamState state(kSystemLabel);
  // At chunk 2 the tokens of the last partial are reused; the end of the test shows that chunk 1
  // still forces none.
  state.chunkId = 2;
  state.lastPartialTokens = {1, 99, 3, 4, 5, 6, 7, 8};
  // Without an engine any cut serves: all but the last six.
  EXPECT_EQ(session->splitPrefixAndDraft(state).prefix, (std::vector<int32_t>{1, 99}));
  ASSERT_TRUE(session->loadEngine("korv-omega", false));
  const PrefixAndDraft split = session->splitPrefixAndDraft(state);
  // The scripted engine treats a cut after 99 as falling inside a character, so the cut moves back
  // by one token.
  EXPECT_EQ(split.prefix, (std::vector<int32_t>{1}));
  // The token given up by the prefix moves to the draft. Together the two still hold all eight
  // tokens in their order.
  EXPECT_EQ(split.draft, (std::vector<int32_t>{99, 3, 4, 5, 6, 7, 8}));
  state.chunkId = 1;
  EXPECT_TRUE(session->splitPrefixAndDraft(state).prefix.empty());
}

// Runs a session until the clock has slept `sleepsBeforeEnd` times.
struct RunResult {
  int32_t status = -1;
  std::vector<std::string> events;
  // The session's pass count at each sleep. It shows how many passes ran before the first sleep
  // and between later ones.
  std::vector<uint64_t> passesAtSleep;
  std::vector<base::Clock::Duration> sleeps;
  uint64_t samplesInRing = 0;
};

// The clock drives the run: no real time passes, and the hook on the chosen sleep ends the loop.
// If the session stops by itself before that, the events are collected after run() returns.
RunResult runSession(SessionRig& rig, VizaStreamingSession& session, size_t sleepsBeforeEnd) {
  RunResult result;
  std::vector<nlohmann::json> events;
  // The hook refers to locals of this function, so the session must not sleep on this clock again
  // after the return.
  rig.clock.onSleep = [&] {
    result.passesAtSleep.push_back(session.passes());
    if (result.passesAtSleep.size() == sleepsBeforeEnd) {
      // The events have to be taken first: once the reader is closed, take() can read nothing
      // more.
      events = rig.events.take();
      rig.events.closeReader();
    }
  };
  result.status = session.run();
  // Reached when the session ended without enough sleeps, as after a failed load. The reader is
  // still open then.
  if (result.passesAtSleep.size() < sleepsBeforeEnd) events = rig.events.take();
  result.events = describe(events);
  result.sleeps = rig.clock.sleeps;
  result.samplesInRing = session.ringBuffer().totalWritten();
  return result;
}

TEST(SessionStartUp, EventsComeInOrder) {
  const std::string models = "models: apple-ane";
  const std::string noSave = "status: 자동 기록 저장 꺼짐 (파일 미저장)";
  const std::string mic = "status: 마이크: 기본 마이크 (48000Hz)";
  const std::string allSystem = "status: 시스템: macOS 시스템 오디오 탭 (전체 시스템 오디오)";
  const std::string listening = "status: 듣는 중…";
  struct Case {
    const char* source;
    // When set, the microphone fails to start with this text; the session must report it and carry
    // on.
    std::optional<std::string> micFailure;
    // Where the capture tool is found; nullopt stands for none, which gives the tool error instead
    // of the tap status.
    std::optional<std::string> tool;
    std::vector<int32_t> pids;
    std::string outPath;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"mic", std::nullopt, "/t", {}, "", {models, noSave, mic, listening}},
      {"system",
       std::nullopt,
       "/t",
       {},
       "/home/u/t.txt",
       {models, "status: 저장 파일: /home/u/t.txt", allSystem, listening}},
      {"both",
       std::nullopt,
       "/t",
       {123, 456},
       "",
       {models, noSave, mic, "status: 시스템: macOS 시스템 오디오 탭 (격리 PID [123, 456])",
        listening}},
      {"both",
       "장치 없음",
       "/t",
       {},
       "",
       {models, noSave, "error: 마이크 시작 실패: 장치 없음", allSystem, listening}},
      {"both",
       "장치 없음",
       std::nullopt,
       {},
       "",
       {models, noSave, "error: 마이크 시작 실패: 장치 없음",
        "error: 시스템 오디오 캡처 도우미(loopback_capture)를 찾을 수 없습니다.", listening}},
      {"system",
       std::nullopt,
       "/t",
       {7},
       "",
       {models, noSave, "status: 시스템: macOS 시스템 오디오 탭 (격리 PID [7])", listening}},
  };
  for (const Case& c : cases) {
    // The third event is the first one about a capture, so together with the source it names the
    // case.
    SCOPED_TRACE(std::string(c.source) + " " + c.events[2]);
    SessionRig rig;
    rig.capture.micFailure = c.micFailure;
    rig.capture.tool = c.tool;
    auto session = rig.make(c.source, "apple-ane", c.pids, c.outPath);
    // One idle sleep is enough: all start-up events come before the first pass.
    const RunResult run = runSession(rig, *session, 1);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.events, c.events);
    // The stop after the loop ends every capture that ran.
    const CaptureLog& log = *rig.capture.log;
    // Only a microphone that started has to be stopped, so the count is 0 after a failed start and
    // for the system source.
    EXPECT_EQ(log.micStops, c.micFailure || std::string(c.source) == "system" ? 0 : 1);
    EXPECT_EQ(log.sysStops, log.sysStarts);
    if (!c.pids.empty()) {
      // One start with exactly the requested pids, in the given order.
      EXPECT_EQ(log.sysPids, std::vector<std::vector<int32_t>>{c.pids});
    }
  }
}

TEST(SessionStartUp, EngineFailureEndsWithStatusOneBeforeAnyCapture) {
  SessionRig rig;
  // The store has neither folders nor downloads, so the load fails in both ways before the source
  // is looked at.
  auto session = rig.make("both", "korv-omega");
  const RunResult run = runSession(rig, *session, 1);
  EXPECT_EQ(run.status, VizaStreamingSession::kLoadFailedStatus);
  EXPECT_EQ(run.events, (std::vector<std::string>{"status: 음성 인식 준비 중…", "download",
                                                  "error: 모델 폴더를 찾을 수 없습니다."}));
  EXPECT_EQ(rig.capture.log->micStarts, 0);
  EXPECT_EQ(rig.capture.log->sysStarts, 0);
  // No sleep means that the pass loop was never entered.
  EXPECT_TRUE(run.sleeps.empty());
}

TEST(PassLoop, SleepsOnlyAfterAPassWithoutAudio) {
  struct Case {
    const char* source;
    size_t micBlocks;
    size_t sysBlocks;
    // Channels are served side by side, so this is the larger block count and not the sum:
    // microphone 2 and system 5 give 5 busy passes.
    uint64_t busyPasses;  // passes that each take a block from some channel
  };
  const Case cases[] = {
      {"mic", 0, 0, 0},        {"mic", 1, 0, 1},
      {"mic", 3, 0, 3},        {"both", 2, 5, 5},  // one block per channel and pass
      {"system", 0, 256, 256},
  };
  constexpr size_t kIdlePasses = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " mic " + std::to_string(c.micBlocks) + " system " +
                 std::to_string(c.sysBlocks));
    SessionRig rig;
    // The blocks are queued when the capture starts, so the session finds a backlog and must work
    // it off without sleeping.
    rig.capture.micBlocksAtStart = c.micBlocks;
    rig.capture.sysBlocksAtStart = c.sysBlocks;
    auto session = rig.make(c.source, "apple-ane");
    const RunResult run = runSession(rig, *session, kIdlePasses);
    EXPECT_EQ(run.status, 0);
    std::vector<uint64_t> expected;
    // With 5 busy passes the sleeps must come after passes 6, 7, 8 and 9. A sleep during the
    // backlog would give a smaller number.
    for (uint64_t k = 1; k <= kIdlePasses; ++k) expected.push_back(c.busyPasses + k);
    EXPECT_EQ(run.passesAtSleep, expected);
    for (const base::Clock::Duration slept : run.sleeps) {
      EXPECT_EQ(slept, VizaStreamingSession::kIdleSleep);
    }
    // Each block has 4000 samples, and every channel's audio goes into the ring: 2 + 5 blocks make
    // 28000.
    EXPECT_EQ(run.samplesInRing, (c.micBlocks + c.sysBlocks) * 4000);
  }
}

// The channel list after each source change, and what each change started and stopped.
TEST(ReconcileAudioChannels, FollowsTheSourceAndRestartsTheSystemTapOnRequest) {
  ScriptedCapture capture;
  EventPipe events;
  SleepRecordingClock clock;
  AudioChannels channels(capture.factory(), events.emitter(), clock);
  struct Step {
    const char* source;
    bool forceRestartSys;
    std::vector<std::string> labels;
    std::vector<std::string> passOrder;
    // Running totals since the start of the test, not counts for the single step. The forced
    // restart therefore shows as 2 starts and 1 stop of the tap.
    int micStarts, micStops, sysStarts, sysStops;
    // Counted for each step, because take() empties the pipe. Stopping a channel sends no event,
    // so the change to "system" alone gives 0.
    size_t statusEvents;
  };
  const Step steps[] = {
      {"mic", false, {"마이크"}, {"마이크"}, 1, 0, 0, 0, 1},
      {"mic", false, {"마이크"}, {"마이크"}, 1, 0, 0, 0, 0},  // running: left alone
      {"both", false, {"마이크", "시스템"}, {"시스템", "마이크"}, 1, 0, 1, 0, 1},
      {"both", true, {"마이크", "시스템"}, {"시스템", "마이크"}, 1, 0, 2, 1, 1},
      {"system", false, {"시스템"}, {"시스템"}, 1, 1, 2, 1, 0},
      {"mic", false, {"마이크"}, {"마이크"}, 2, 1, 2, 2, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.source) + (s.forceRestartSys ? " forced" : ""));
    channels.reconcile(s.source, {}, s.forceRestartSys);
    std::vector<std::string> labels;
    for (const AudioChannel& c : channels.list()) labels.push_back(c.state->label);
    std::vector<std::string> order;
    // The order of service differs from the list: the system channel goes first although the
    // microphone was added before it.
    for (const AudioChannel& c : channels.passOrder()) order.push_back(c.state->label);
    EXPECT_EQ(labels, s.labels);
    EXPECT_EQ(order, s.passOrder);
    EXPECT_EQ(capture.log->micStarts, s.micStarts);
    EXPECT_EQ(capture.log->micStops, s.micStops);
    EXPECT_EQ(capture.log->sysStarts, s.sysStarts);
    EXPECT_EQ(capture.log->sysStops, s.sysStops);
    EXPECT_EQ(events.take().size(), s.statusEvents);
  }
  // The forced restart fed the channel's existing queue.
  ASSERT_EQ(capture.log->sysQueues.size(), 2u);
  // The same queue means that the restart swaps only the capture, and audio already waiting in the
  // channel is kept.
  EXPECT_EQ(capture.log->sysQueues[0], capture.log->sysQueues[1]);
}

TEST(ReconcileAudioChannels, PhoneChannelComesAfterTheSystemInPasses) {
  ScriptedCapture capture;
  EventPipe events;
  SleepRecordingClock clock;
  AudioChannels channels(capture.factory(), events.emitter(), clock);
  // Added before the others, so its middle place below comes from the ordering rule and not from
  // the order of adding.
  channels.addChannel("iPhone");
  channels.reconcile("both", {}, false);
  std::vector<std::string> order;
  for (const AudioChannel& c : channels.passOrder()) order.push_back(c.state->label);
  EXPECT_EQ(order, (std::vector<std::string>{"시스템", "iPhone", "마이크"}));
  // Adding an existing label returns the channel that is there. front() is that channel, since it
  // was the first one added.
  EXPECT_EQ(channels.addChannel("iPhone").queue, channels.list().front().queue);
}

TEST(ReconcileAudioChannels, AfterTheStopNothingStartsAgain) {
  ScriptedCapture capture;
  EventPipe events;
  SleepRecordingClock clock;
  AudioChannels channels(capture.factory(), events.emitter(), clock);
  channels.reconcile("both", {}, false);
  channels.stopCapture();
  EXPECT_EQ(capture.log->micStops, 1);
  EXPECT_EQ(capture.log->sysStops, 1);
  // Asks with the force flag, the strongest request there is; after stopCapture even that must be
  // ignored.
  channels.reconcile("both", {}, true);
  EXPECT_EQ(capture.log->sysStarts, 1) << "a restart after the stop would leave a tool running";
}

TEST(SystemTapStatus, IsolationListIsWrittenInBrackets) {
  // An empty pid list means the whole system's audio, not isolation with nothing in it.
  const std::pair<std::vector<int32_t>, const char*> cases[] = {
      {{}, "시스템: macOS 시스템 오디오 탭 (전체 시스템 오디오)"},
      {{123, 456}, "시스템: macOS 시스템 오디오 탭 (격리 PID [123, 456])"},
      {{1, 2, 3}, "시스템: macOS 시스템 오디오 탭 (격리 PID [1, 2, 3])"},
  };
  for (const auto& [pids, text] : cases) EXPECT_EQ(systemTapStatusText(pids), text);
}

uint32_t u32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Takes the highest byte first, so the result is right for little-endian data on any machine.
  // The cast stops a byte above 127 from being extended with its sign.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

int16_t s16At(const std::string& bytes, size_t at) {
  // The low byte comes first: the bytes 01 and 80 give 0x8001, which is -32767 as a signed value.
  return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                              (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

TEST(WavImage, HeaderAndSampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Covers values beyond the range, both limits, halves that must be cut toward zero, a NaN that
  // becomes silence, and 1e-5, which scales to about 0.33 and so to 0.
  const std::vector<float> samples = {1.5f, -1.5f, 1.0f, -1.0f, 0.5f, -0.5f, 0.0f, nan, 1e-5f};
  const std::vector<int16_t> expected = {32767, -32767, 32767, -32767, 16383, -16383, 0, 0, 0};
  const std::string wav = encodeWav16kMono(samples);
  ASSERT_EQ(wav.size(), kWavHeaderBytes + 2 * samples.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own eight leading bytes: 18 bytes of samples plus 36 of remaining
  // header make 54.
  EXPECT_EQ(u32At(wav, 4), 2 * samples.size() + 36);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32At(wav, 16), 16u);
  // Two 16-bit fields are read as one 32-bit number, the first field in the low half: format 1 and
  // one channel.
  EXPECT_EQ(u32At(wav, 20), 1u | (1u << 16));  // PCM, mono
  EXPECT_EQ(u32At(wav, 24), 16000u);
  // Bytes per second: 16000 samples of two bytes each.
  EXPECT_EQ(u32At(wav, 28), 32000u);
  EXPECT_EQ(u32At(wav, 32), 2u | (16u << 16));  // block alignment, bits per sample
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32At(wav, 40), 2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(s16At(wav, kWavHeaderBytes + 2 * i), expected[i]) << "sample " << i;
  }
  // No samples still give a complete header, with nothing after it.
  EXPECT_EQ(encodeWav16kMono({}).size(), kWavHeaderBytes);
}

TEST(DictationLocale, FollowsThePromptLanguage) {
  // The names are matched exactly, so "english" falls back to Korean just as "auto" and an empty
  // name do.
  const std::pair<const char*, const char*> cases[] = {
      {"English", "en-US"}, {"Japanese", "ja-JP"}, {"Chinese", "zh-CN"}, {"Korean", "ko-KR"},
      {"auto", "ko-KR"},    {"english", "ko-KR"},  {"", "ko-KR"},
  };
  for (const auto& [language, locale] : cases) EXPECT_EQ(dictationLocale(language), locale);
}

TEST(DictationOutput, OnlyTheFirstObjectsTextCounts) {
  // Anything but an array whose first element is an object with a string "text" gives empty text.
  // Trailing characters spoil the whole output, and a second object is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"text":"  안녕하세요 \n"}])", "안녕하세요"},
      {R"([{"file":"a.wav","text":"one"},{"text":"two"}])", "one"},
      {R"([{"text":""}])", ""},
      {R"([{"text":5}])", ""},
      {R"([{"error":"no"}])", ""},
      {R"([])", ""},
      {R"(["text"])", ""},
      {R"({"text":"x"})", ""},
      {R"([{"text":"x"}] trailing)", ""},
      {"", ""},
  };
  for (const auto& [output, text] : cases) {
    SCOPED_TRACE(output);
    EXPECT_EQ(dictationTextOf(output), text);
  }
}

TEST(PrivateSpeechFile, CreatedOwnerOnlyAndNeverOverAnExistingName) {
  // A writable array and not a literal pointer, because mkdtemp fills in the name in place.
  char folder[] = "/tmp/viza_speech_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  base::Result<std::string> path = writePrivateSpeechFile(folder, "RIFFdata");
  ASSERT_TRUE(path.has_value()) << path.error().describe();
  EXPECT_EQ(path->rfind(std::string(folder) + "/quenda_sf_", 0), 0u) << *path;
  EXPECT_EQ(path->substr(path->size() - 4), ".wav");
  struct stat info {};
  ASSERT_EQ(stat(path->c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // "RIFFdata" has eight bytes, so the content is written as given, with no header added.
  EXPECT_EQ(info.st_size, 8);
  base::Result<std::string> second = writePrivateSpeechFile(folder, "x");
  ASSERT_TRUE(second.has_value());
  // The first file still exists at this point, so the second call had to find another name.
  EXPECT_NE(*second, *path);
  unlink(path->c_str());
  unlink(second->c_str());
  // The folder is not created on demand; the caller gets an error instead of a path.
  EXPECT_FALSE(writePrivateSpeechFile(std::string(folder) + "/missing", "x").has_value());
  // rmdir removes only an empty folder, so both files are unlinked before it.
  rmdir(folder);
}

}  // namespace
}  // namespace viza
