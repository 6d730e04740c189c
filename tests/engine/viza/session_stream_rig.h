// The live session run pass by pass on a scripted engine, capture and services: blocks pushed
// one idle sleep at a time, the events read back from a pipe, the clock moved only by the
// session's own sleeps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/viza/viza_streaming_session.h"
#include "tests/engine/viza/session_fakes.h"

namespace viza::testing {

inline constexpr size_t kBlock = 4000;

inline AudioBlock tone(float amplitude = 0.1f) {
  AudioBlock block(kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    block[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 16000));
  }
  return block;
}
inline AudioBlock silence() {
  return AudioBlock(kBlock, 0.0f);
}

// An event seen after the block with this index (0-based) had been pushed.
struct SeenEvent {
  size_t afterBlock;
  nlohmann::json event;
};

struct StreamRig {
  int eventFds[2] = {-1, -1};
  int commandFds[2] = {-1, -1};
  std::unique_ptr<Emitter> emitter;
  std::string pending;
  ScriptedStore store;
  ScriptedCapture capture;
  std::shared_ptr<EngineLog> engineLog = std::make_shared<EngineLog>();
  SleepRecordingClock clock;
  std::unique_ptr<VizaStreamingSession> session;
  // Per block: goes to the microphone instead of the system audio.
  std::vector<bool> toMic;
  // Set before run(): an aligner folder exists and the engine loads it.
  bool alignerLoads = false;
  std::shared_ptr<ScriptedServices> services = std::make_shared<ScriptedServices>();

  StreamRig(const std::string& source, std::string outPath = "", std::vector<int32_t> pids = {},
            std::string targetLang = "none") {
    EXPECT_EQ(pipe2(eventFds, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(commandFds, O_CLOEXEC), 0);
    fcntl(eventFds[0], F_SETFL, O_NONBLOCK);
    fcntl(eventFds[1], F_SETPIPE_SZ, 1 << 20);
    emitter = std::make_unique<Emitter>(eventFds[1]);
    store.folders["korv-omega"] = "/m/full";
    LiveSessionSetup setup;
    setup.source = source;
    setup.engineChoice = "korv-omega";
    setup.promptLanguage = "English";
    setup.targetLang = std::move(targetLang);
    setup.targetPids = std::move(pids);
    setup.transcriptPath = std::move(outPath);
    setup.emitter = emitter.get();
    setup.commands = std::make_shared<VizaIPCController>(commandFds[0]);
    setup.clock = &clock;
    SessionDeps deps;
    deps.models = store.store();
    deps.capture = capture.factory();
    deps.services = services;
    deps.engineFactory = [this](const std::string& dir, const std::optional<std::string>&,
                                bool) -> base::Result<std::shared_ptr<SessionEngine>> {
      engineLog->builtFolders.push_back(dir);
      return std::make_shared<ScriptedEngine>(dir, alignerLoads, engineLog);
    };
    session = std::make_unique<VizaStreamingSession>(std::move(setup), std::move(deps));
  }
  ~StreamRig() {
    for (int fd : {eventFds[0], eventFds[1], commandFds[0], commandFds[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  std::vector<nlohmann::json> take() {
    char chunk[65536];
    for (ssize_t got; eventFds[0] >= 0 && (got = read(eventFds[0], chunk, sizeof chunk)) > 0;) {
      pending.append(chunk, static_cast<size_t>(got));
    }
    std::vector<nlohmann::json> out;
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      out.push_back(nlohmann::json::parse(pending.substr(0, end)));
      pending.erase(0, end + 1);
    }
    return out;
  }

  void sendCommand(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(write(commandFds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Runs the session; at each idle sleep the next step of `blocks` is pushed onto the system
  // queue (all at once when `allAtOnce`). The session ends once the blocks are used up and
  // `done` (when given) holds for the events seen so far.
  std::vector<SeenEvent> run(const std::vector<AudioBlock>& blocks, bool allAtOnce = false,
                             std::function<bool(const std::vector<SeenEvent>&)> done = {}) {
    std::vector<SeenEvent> seen;
    size_t next = 0;
    size_t idleAfterEnd = 0;
    clock.onSleep = [&] {
      for (nlohmann::json& e : take()) seen.push_back({next == 0 ? 0 : next - 1, std::move(e)});
      std::shared_ptr<AudioBlockQueue> queue =
          capture.log->sysQueues.empty() ? capture.log->micQueue : capture.log->sysQueues.back();
      if (next < blocks.size() && queue) {
        do {
          const bool mic = next < toMic.size() && toMic[next];
          (mic ? capture.log->micQueue : queue)->push(blocks[next++]);
        } while (allAtOnce && next < blocks.size());
        return;
      }
      // Room for the command reader thread, with a bound on how long the test waits.
      if (done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if ((!done || done(seen)) || ++idleAfterEnd > 3000) {
        close(eventFds[0]);
        eventFds[0] = -1;
      }
    };
    EXPECT_EQ(session->run(), 0);
    return seen;
  }
};

inline std::vector<nlohmann::json> ofType(const std::vector<SeenEvent>& seen,
                                          const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const SeenEvent& s : seen) {
    if (s.event["type"] == type) out.push_back(s.event);
  }
  return out;
}

inline std::vector<size_t> blocksOfTexts(const std::vector<SeenEvent>& seen) {
  std::vector<size_t> out;
  for (const SeenEvent& s : seen) {
    if (s.event["type"] == "text") out.push_back(s.afterBlock);
  }
  return out;
}

inline std::vector<AudioBlock> script(std::initializer_list<std::pair<size_t, bool>> runs) {
  std::vector<AudioBlock> blocks;
  for (const auto& [count, speech] : runs) {
    for (size_t i = 0; i < count; ++i) blocks.push_back(speech ? tone() : silence());
  }
  return blocks;
}

inline bool hasType(const std::vector<SeenEvent>& seen, const std::string& type, size_t count = 1) {
  return ofType(seen, type).size() >= count;
}

inline std::vector<std::string> statuses(const std::vector<SeenEvent>& seen) {
  std::vector<std::string> out;
  for (const nlohmann::json& e : ofType(seen, "status")) out.push_back(e["msg"]);
  return out;
}

}  // namespace viza::testing
