/*
 * Turns the stat files under a /proc-like folder into records and picks processes from them by
 * parent. Reading one process is the base: the full list reads each folder with a numeric name,
 * and the child and descendant queries filter that list. Nothing is cached, so each call sees the
 * processes anew.
 */
#include "tests/support/process_table.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace test_support {
namespace {

// Fields of /proc/<pid>/stat after the command name, counted from the state (field 3).
constexpr int kParentField = 4;
constexpr int kUserTimeField = 14;
constexpr int kSystemTimeField = 15;
constexpr int kChildUserTimeField = 16;
constexpr int kChildSystemTimeField = 17;
constexpr int kResidentPagesField = 24;
constexpr int kFirstFieldAfterName = 3;
constexpr uint64_t kBytesPerKiB = 1024;

std::optional<pid_t> pidOfName(const std::string& name) {
  // Besides processes, /proc holds entries such as "self" and "meminfo"; only names made of digits
  // pass.
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
}

}  // namespace

std::optional<ProcessInfo> ProcessTable::read(pid_t pid) const {
  std::ifstream in(procRoot_ + "/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that ended after it was listed has no file to read and ends up here.
  if (!std::getline(in, line)) return std::nullopt;
  // The name is in parentheses and may itself hold spaces and parentheses: the last ')' ends it.
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  ProcessInfo info;
  info.pid = pid;
  // For "42 (a) b) S 1" open is 3 and close is 8, so the name is the 4 characters from index 4:
  // "a) b".
  info.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  uint64_t userTicks = 0, systemTicks = 0, childUser = 0, childSystem = 0;
  // The index follows the field numbers of the constants, so they serve as case labels. A line
  // that ends early leaves the remaining values at zero.
  for (int index = kFirstFieldAfterName; rest >> field && index <= kResidentPagesField; ++index) {
    const uint64_t number = std::strtoull(field.c_str(), nullptr, 10);
    switch (index) {
      case kFirstFieldAfterName:
        info.state = field.empty() ? '?' : field[0];
        break;
      case kParentField:
        info.parent = static_cast<pid_t>(number);
        break;
      case kUserTimeField:
        userTicks = number;
        break;
      case kSystemTimeField:
        systemTicks = number;
        break;
      case kChildUserTimeField:
        childUser = number;
        break;
      case kChildSystemTimeField:
        childSystem = number;
        break;
      case kResidentPagesField:
        // Pages become bytes before the division: 250 pages of 4096 bytes give 1000 KiB.
        info.rssKiB = number * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / kBytesPerKiB;
        break;
      default:
        break;
    }
  }
  info.cpuTicks = userTicks + systemTicks;
  info.reapedChildTicks = childUser + childSystem;
  return info;
}

std::vector<ProcessInfo> ProcessTable::all() const {
  std::vector<ProcessInfo> found;
  std::error_code ec;
  // With an error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(procRoot_, ec)) {
    const std::optional<pid_t> pid = pidOfName(entry.path().filename().string());
    if (!pid) continue;
    if (std::optional<ProcessInfo> info = read(*pid)) found.push_back(std::move(*info));
  }
  return found;
}

std::vector<ProcessInfo> ProcessTable::childrenOf(pid_t parent) const {
  std::vector<ProcessInfo> children;
  for (ProcessInfo& info : all()) {
    if (info.parent == parent) children.push_back(std::move(info));
  }
  return children;
}

std::vector<ProcessInfo> ProcessTable::descendantsOf(pid_t root) const {
  // One list serves the whole walk, so /proc is gone through once.
  const std::vector<ProcessInfo> everyone = all();
  std::vector<ProcessInfo> found;
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const ProcessInfo& info : everyone) {
      // Skipping root keeps it out of the result and stops an endless walk if it is listed as its
      // own parent. With children 11 and 12 of root 10, and 13 under 11, the result is 11, 12, 13.
      if (info.parent != parent || info.pid == root) continue;
      found.push_back(info);
      frontier.push_back(info.pid);
    }
  }
  return found;
}

double ProcessTable::ticksPerSecond() {
  return static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace test_support
