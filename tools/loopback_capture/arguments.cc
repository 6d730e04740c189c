/*
 * Turns the command line into a mode and, for chosen processes, a list of ids. The first argument
 * selects the branch, and parsePidList checks the list; failures share one domain and code and
 * differ in their message.
 */
#include "tools/loopback_capture/arguments.h"

#include <charconv>

namespace loopback {
namespace {
constexpr const char* kDomain = "loopback_capture";
constexpr int kUsage = -1;

// Goes from comma to comma and stops at the first bad piece: "12,34" gives 12 and 34, while "12,"
// fails on the empty piece after the comma.
base::Result<std::vector<int32_t>> parsePidList(const std::string& text) {
  std::vector<int32_t> pids;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? comma : comma - start);
    int32_t pid = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), pid);
    bool digitsOnly = !piece.empty() && piece.front() != '-' && piece.front() != '+';
    // from_chars stops at the first non-digit, so the end check rejects "12x"; a number too big
    // for int32_t sets ec.
    if (!digitsOnly || ec != std::errc() || end != piece.data() + piece.size() || pid <= 0) {
      return base::fail(kDomain, kUsage, "invalid process id in --pids: \"" + piece + "\"");
    }
    pids.push_back(pid);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pids;
}
}  // namespace

base::Result<Arguments> parseArguments(const std::vector<std::string>& args) {
  Arguments parsed;
  if (args.empty()) return parsed;
  if (args.size() == 1 && args[0] == "--list-apps") {
    parsed.mode = Mode::kListApps;
    return parsed;
  }
  if (args[0] == "--pids") {
    if (args.size() != 2) return base::fail(kDomain, kUsage, "--pids takes one list like 12,34");
    auto pids = parsePidList(args[1]);
    if (!pids) return std::unexpected(pids.error());
    parsed.mode = Mode::kCapturePids;
    parsed.pids = std::move(*pids);
    return parsed;
  }
  return base::fail(kDomain, kUsage, "unknown argument \"" + args[0] + "\"");
}

}  // namespace loopback
