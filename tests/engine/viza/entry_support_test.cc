#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "engine/viza/backend_log.h"
#include "engine/viza/interim_live_session.h"
#include "engine/viza/run_off_main.h"
#include "engine/viza/termination_watch.h"

namespace viza {
namespace {

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(RunOffMain, RunsTheJobOnceOnTheNamedWorkerAndReturnsItsStatus) {
  const std::thread::id caller = std::this_thread::get_id();
  for (const int32_t status : {0, 1, 7, -3}) {
    int runs = 0;
    std::thread::id ranOn;
    std::string name;
    EXPECT_EQ(runOffMain([&] {
                ++runs;
                ranOn = std::this_thread::get_id();
                name = currentThreadName();
                return status;
              }),
              status);
    EXPECT_EQ(runs, 1);
    EXPECT_NE(ranOn, caller);
    EXPECT_EQ(name, kBackendWorkerThreadName);
  }
  EXPECT_EQ(runOffMain([]() -> int32_t { throw std::runtime_error("boom"); }), 1);
}

TEST(NameCurrentThread, CutsToTheKernelLimit) {
  std::string seen;
  std::thread([&] {
    nameCurrentThread("com.zelo.viza.backend.worker");
    seen = currentThreadName();
  }).join();
  EXPECT_EQ(seen, "com.zelo.viza.b");
}

// Swaps descriptor 2 for a pipe while the test runs.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    saved_ = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
  }
  std::string finish() {
    dup2(saved_, 2);
    close(saved_);
    std::string all;
    char chunk[4096];
    for (ssize_t got; (got = read(readFd_, chunk, sizeof chunk)) > 0;) all.append(chunk, got);
    close(readFd_);
    return all;
  }

 private:
  int readFd_ = -1;
  int saved_ = -1;
};

TEST(BackendLog, PrefixesEachLineAndReplacesInvalidUtf8) {
  StderrCapture capture;
  backendLog("loaded");
  backendLog("");
  backendLog("bad \xff byte");
  EXPECT_EQ(capture.finish(),
            "[voice_engine] loaded\n[voice_engine] \n[voice_engine] bad \xef\xbf\xbd byte\n");
}

TEST(TerminationWatch, EachTerminationSignalIsNoticedFromAnyThread) {
  base::Result<std::unique_ptr<TerminationWatch>> watch = TerminationWatch::install();
  ASSERT_TRUE(watch.has_value()) << watch.error().describe();
  EXPECT_FALSE((*watch)->stopRequested());
  EXPECT_FALSE((*watch)->stopRequested()) << "asking does not change the answer";
  // Delivered to another thread, which blocks nothing: the handler still wakes the watch.
  std::thread([] { ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0); }).join();
  EXPECT_TRUE((*watch)->stopRequested());
  EXPECT_TRUE((*watch)->stopRequested()) << "stays set";

  watch = TerminationWatch::install();
  ASSERT_TRUE(watch.has_value());
  EXPECT_FALSE((*watch)->stopRequested());
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE((*watch)->stopRequested());
  // Leave the process as the other tests expect it.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
}

TEST(InterimLiveSession, ReportsTheMissingEngineTakesCommandsAndEndsWhenTheReaderGoes) {
  int events[2];
  int commands[2];
  ASSERT_EQ(pipe2(events, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
  Emitter emitter(events[1]);
  auto controller = std::make_shared<VizaIPCController>(commands[0]);

  LiveSessionSetup setup;
  setup.emitter = &emitter;
  setup.commands = controller;
  setup.clock = &base::SystemClock::instance();
  InterimLiveSession session(setup);

  std::atomic<int32_t> status{-1};
  std::thread runner([&] { status = session.run(); });

  // The first line is the error event.
  std::string line;
  for (char c; read(events[0], &c, 1) == 1 && c != '\n';) line.push_back(c);
  EXPECT_EQ(line, std::string("{\"msg\":\"") + InterimLiveSession::kEngineMissingMessage +
                      "\",\"type\":\"error\"}");

  // Commands are taken off the queue while the loop runs.
  const std::string command = "{\"cmd\":\"continuity_disconnect\"}\n";
  ASSERT_EQ(write(commands[1], command.data(), command.size()),
            static_cast<ssize_t>(command.size()));
  close(commands[1]);
  while (!controller->readerEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint64_t passesBefore = session.passes();
  while (session.passes() < passesBefore + 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(controller->drainCommands().empty()) << "the session drained the queue";
  EXPECT_EQ(status.load(), -1) << "end of the command input does not end the session";

  close(events[0]);  // the reader of events goes away: noticed without a write
  runner.join();
  EXPECT_EQ(status.load(), 0);
  EXPECT_TRUE(emitter.isBroken());
  close(events[1]);
  close(commands[0]);
}

}  // namespace
}  // namespace viza
