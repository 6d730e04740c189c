/*
 * Checks the helpers around the engine's entry point: running a job on a named worker thread,
 * naming threads, and logging to standard error. runOffMain returns the job's status, or 1 if the
 * job throws, and it has finished the job by then, so the test reads the captured locals without
 * locking.
 */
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
#include "engine/viza/run_off_main.h"

namespace viza {
namespace {

std::string currentThreadName() {
  // Linux thread names take at most 15 characters plus the terminator.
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
  // Runs in a short-lived thread so that the test thread keeps its own name.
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
    // Leaves descriptor 2 as the only write end, so restoring it in finish ends the input. Nothing
    // drains the pipe before that, so captured output has to stay small.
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

}  // namespace
}  // namespace viza
