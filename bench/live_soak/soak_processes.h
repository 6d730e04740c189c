// Resident memory and CPU time of the live session and the tools it runs, read from /proc.
// Thread-safe: no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct TreeSample {
  uint64_t engineRssKiB = 0;
  uint64_t tapRssKiB = 0;   // the capture tool
  uint64_t treeRssKiB = 0;  // the session and every process under it
  size_t processes = 0;     // under the session
  size_t busyTools = 0;     // of those, the ones other than the capture tool (recognisers)
  // CPU time of the session, of the children it has reaped and of the processes under it now.
  double cpuSec = 0;
  bool engineGone = true;
};

TreeSample sampleTree(pid_t engine);

// Children of this process other than the sound server, as "name (pid)". With `reap`, they are
// killed and reaped too.
std::vector<std::string> strayChildren(bool reap);

}  // namespace soak
