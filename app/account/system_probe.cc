/*
 * Reads the processor name and memory size from the text files under /proc. detect_system loads
 * each file whole and passes the text to a parser that walks it line by line; the memory figure
 * travels as decimal text in bytes before it is rounded to GiB. The parsers take text rather than
 * paths and report bad input as an empty optional, which becomes the unknown value at the end.
 */
#include "app/account/system_probe.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/unicode.h"

namespace studio::updates {
namespace {

constexpr uint64_t kHalfGib = 536870912;  // added before the shift: the nearest whole GiB
constexpr int kGibShift = 30;
constexpr uint64_t kBytesPerKb = 1024;
constexpr std::string_view kMemTotalKey = "MemTotal:";
constexpr std::string_view kCpuNameKey = "model name";

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // from_chars accepts no leading plus, so one is removed here; a second one, as in "++5", still
  // fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Text left over after the digits is refused, as is a value too large for 64 bits.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Calls `visit` with each line until it returns true.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  // A last line without a newline is still visited, and a newline at the very end adds no empty
  // line.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (visit(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

// 1610612736 bytes is one GiB plus exactly half, so it gives 2; one byte less gives 1.
uint64_t memory_gib_from_bytes_text(std::optional<std::string_view> bytes_text) {
  if (!bytes_text) return kUnknownMemoryGib;
  const std::optional<uint64_t> bytes = parse_unsigned(*bytes_text);
  if (!bytes) return kUnknownMemoryGib;
  // Shift first so the half-GiB carry cannot overflow near the top of the range.
  const uint64_t gib =
      (*bytes >> kGibShift) + (((*bytes & ((1ull << kGibShift) - 1)) >= kHalfGib) ? 1 : 0);
  return gib < 1 ? 1 : gib;
}

std::optional<std::string> mem_total_bytes_text(std::string_view meminfo) {
  std::optional<std::string> result;
  for_each_line(meminfo, [&](std::string_view line) {
    // Returning false moves on to the next line. The first line with this key ends the search,
    // even when its value turns out malformed.
    if (!line.starts_with(kMemTotalKey)) return false;
    std::string rest = base::trim_white_space(line.substr(kMemTotalKey.size()));
    std::string_view value(rest);
    if (!value.ends_with(" kB")) return true;
    value.remove_suffix(3);
    const std::optional<uint64_t> kb = parse_unsigned(base::trim_white_space(value));
    // The bound is checked before multiplying, so the product cannot wrap. "MemTotal: 16384 kB"
    // becomes "16777216".
    if (kb && *kb <= UINT64_MAX / kBytesPerKb) result = std::to_string(*kb * kBytesPerKb);
    return true;
  });
  return result;
}

std::optional<std::string> cpu_brand_from_cpuinfo(std::string_view cpuinfo) {
  std::optional<std::string> result;
  for_each_line(cpuinfo, [&](std::string_view line) {
    if (!line.starts_with(kCpuNameKey)) return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // The prefix test also lets longer names through; comparing the trimmed text before the colon
    // demands the exact name.
    if (base::trim_white_space(line.substr(0, colon)) != kCpuNameKey) return false;
    std::string name = base::trim_white_space(base::sanitize_utf8(line.substr(colon + 1)));
    // A blank name does not end the search; a later processor entry may still supply one.
    if (name.empty()) return false;
    result = std::move(name);
    return true;
  });
  return result;
}

MachineInfo detect_system() {
  MachineInfo info;
  const std::optional<std::string> cpuinfo = read_file("/proc/cpuinfo");
  info.processor_name =
      cpuinfo ? cpu_brand_from_cpuinfo(*cpuinfo).value_or(std::string(kUnknownProcessorName))
              : std::string(kUnknownProcessorName);
  const std::optional<std::string> meminfo = read_file("/proc/meminfo");
  const std::optional<std::string> bytes = meminfo ? mem_total_bytes_text(*meminfo) : std::nullopt;
  info.memory_gib = memory_gib_from_bytes_text(bytes);
  return info;
}

}  // namespace studio::updates
