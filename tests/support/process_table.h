// Processes as /proc shows them: one process's parent, state, resident memory and CPU time, and
// the children and descendants of a process. Every answer is a snapshot that may be stale the
// moment it returns (processes come and go); callers that wait for a change poll.
// Thread-safe: no state besides the folder name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';  // 'R', 'S', 'Z' (exited, not yet reaped), …
  std::string name;  // the kernel's short command name
  uint64_t rssKiB = 0;
  uint64_t cpuTicks = 0;          // user and system time of the process itself
  uint64_t reapedChildTicks = 0;  // user and system time of the children it has reaped
};

class ProcessTable {
 public:
  explicit ProcessTable(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}

  // nullopt when the process is gone (or its entry cannot be read).
  std::optional<ProcessInfo> read(pid_t pid) const;
  // Every process readable now.
  std::vector<ProcessInfo> all() const;
  // The direct children of `parent`, zombies included.
  std::vector<ProcessInfo> childrenOf(pid_t parent) const;
  // Children, their children and so on; `root` itself is not included.
  std::vector<ProcessInfo> descendantsOf(pid_t root) const;

  // Clock ticks per second of cpuTicks and reapedChildTicks.
  static double ticksPerSecond();

 private:
  std::string procRoot_;
};

}  // namespace test_support
