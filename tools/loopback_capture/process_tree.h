// Parent links of running processes, read from a /proc-style folder.
// Thread-safe: no state besides the folder name.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

namespace loopback {

class ProcessTree {
 public:
  explicit ProcessTree(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}

  // The parent of `pid`, or nullopt when the process is unknown.
  std::optional<pid_t> parentOf(pid_t pid) const;
  // True when `pid` is one of `roots` or descends from one.
  bool isWithin(pid_t pid, const std::set<pid_t>& roots) const;

 private:
  std::string procRoot_;
};

}  // namespace loopback
