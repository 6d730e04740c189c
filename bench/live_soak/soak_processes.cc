/*
 * Reads the process table to measure the session with its descendants, and to find children this
 * process still has. Each call takes a fresh look at the table and keeps nothing between calls.
 */
#include "bench/live_soak/soak_processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/process_table.h"

namespace soak {
namespace {
// The kernel keeps the first 15 characters of a program's name.
constexpr const char* kTapProcessName = "loopback_captur";
constexpr const char* kSoundServerName = "pulseaudio";
}  // namespace

TreeSample sampleTree(pid_t engine) {
  const test_support::ProcessTable table;
  TreeSample sample;
  const std::optional<test_support::ProcessInfo> root = table.read(engine);
  // A zombie has exited and only waits to be reaped, so it counts as gone; the sample returned
  // then holds zeros with engineGone still true.
  if (!root || root->state == 'Z') return sample;
  sample.engineGone = false;
  sample.engineRssKiB = root->rssKiB;
  sample.treeRssKiB = root->rssKiB;
  // Reaped children's time is included so that a tool's CPU use stays in the total after it exits
  // and the session reaps it.
  uint64_t ticks = root->cpuTicks + root->reapedChildTicks;
  for (const test_support::ProcessInfo& p : table.descendantsOf(engine)) {
    ++sample.processes;
    sample.treeRssKiB += p.rssKiB;
    ticks += p.cpuTicks;
    if (p.name == kTapProcessName) {
      sample.tapRssKiB += p.rssKiB;
    } else {
      ++sample.busyTools;
    }
  }
  sample.cpuSec = static_cast<double>(ticks) / test_support::ProcessTable::ticksPerSecond();
  return sample;
}

std::vector<std::string> strayChildren(bool reap) {
  std::vector<std::string> found;
  for (const test_support::ProcessInfo& p : test_support::ProcessTable().childrenOf(::getpid())) {
    if (p.name == kSoundServerName) continue;
    found.push_back(p.name + " (" + std::to_string(p.pid) + ")");
    // The kill comes first because waitpid blocks until the child has ended.
    if (reap) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, 0);
    }
  }
  return found;
}

}  // namespace soak
