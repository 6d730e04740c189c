#include "tools/loopback_capture/process_tree.h"

#include <fstream>
#include <sstream>

namespace loopback {
namespace {
constexpr int kMaxDepth = 4096;  // guards against a cycle in a damaged listing
}

std::optional<pid_t> ProcessTree::parentOf(pid_t pid) const {
  std::ifstream stat(procRoot_ + "/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  std::stringstream text;
  text << stat.rdbuf();
  std::string line = text.str();
  // The command name may hold spaces and parentheses; the fields after it follow the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long parent = -1;
  if (!(rest >> state >> parent) || parent < 0) return std::nullopt;
  return static_cast<pid_t>(parent);
}

bool ProcessTree::isWithin(pid_t pid, const std::set<pid_t>& roots) const {
  for (int depth = 0; depth < kMaxDepth && pid > 0; ++depth) {
    if (roots.count(pid) != 0) return true;
    std::optional<pid_t> parent = parentOf(pid);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace loopback
