// The memory rounding rule, the /proc readers and the probe on this machine.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/account/system_probe.h"

namespace studio::testing {
namespace {

using updates::memory_gib_from_bytes_text;

// Whole-number text is rounded to the nearest GiB and raised to at least 1, so 536870911, one byte
// short of half a GiB, would round to 0 but gives 1. The largest 64-bit value must give
// 17179869184, which a plain 64-bit "add half, then shift" would miss by wrapping to a small
// number. Text that is not a clean unsigned number, or no text, gives 16.
TEST(MemoryGib, RoundsToTheNearestGibAtLeastOne) {
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {"17179869184", 16},
      {"8589934591", 8},
      {"536870911", 1},
      {"536870912", 1},
      {"0", 1},
      {"+17179869184", 16},
      {"18446744073709551615", 17179869184},
      {"18446744073709551616", 16},  // overflows
      {"", 16},
      {"+", 16},
      {"abc", 16},
      {"-1", 16},
      {" 17179869184", 16},
      {"17179869184\n", 16},
      {"1.5e10", 16},
      {"++1", 16},
      {std::nullopt, 16},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(memory_gib_from_bytes_text(text), expected) << text.value_or("<none>");
  }
}

TEST(MemoryGib, MatchesWideArithmeticAroundEveryHalfGib) {
  for (unsigned __int128 gib = 0; gib < 70; ++gib) {
    for (int64_t delta : {-1, 0, 1}) {
      using Wide = unsigned __int128;
      // Builds the byte counts one below, at and one above each half-GiB point; adding 1 before
      // the conversion and taking it off after keeps the converted value from being negative. For
      // gib 1 the counts 1610612735 and 1610612736 must give 1 and 2.
      const Wide bytes = (gib << 30) + (Wide(1) << 29) + Wide(delta + 1) - 1;
      const uint64_t expected = std::max<uint64_t>(1, uint64_t((bytes + (1u << 29)) >> 30));
      EXPECT_EQ(memory_gib_from_bytes_text(std::to_string(uint64_t(bytes))), expected)
          << uint64_t(bytes);
    }
  }
}

TEST(ProcReaders, ReadMemTotalAndTheProcessorName) {
  EXPECT_EQ(updates::mem_total_bytes_text("MemFree: 1 kB\nMemTotal:       16384000 kB\n"),
            "16777216000");
  EXPECT_EQ(updates::mem_total_bytes_text("MemTotal: 12 MB\n"), std::nullopt);
  EXPECT_EQ(updates::mem_total_bytes_text("MemTotal: x kB\n"), std::nullopt);
  EXPECT_EQ(updates::mem_total_bytes_text("MemFree: 1 kB\n"), std::nullopt);
  // 18014398509481984 is 2^54, so the step from kB to bytes reaches 2^64 and no longer fits in 64
  // bits.
  EXPECT_EQ(updates::mem_total_bytes_text("MemTotal: 18014398509481984 kB\n"), std::nullopt);
  // The shorter "model" key must not match, trailing spaces are cut, and the first processor's
  // name wins.
  EXPECT_EQ(updates::cpu_brand_from_cpuinfo("processor\t: 0\nmodel\t\t: 85\nmodel name\t: "
                                            "Intel(R) Xeon(R) CPU @ 2.20GHz  \nmodel name\t: B\n"),
            "Intel(R) Xeon(R) CPU @ 2.20GHz");
  // A blank name is passed over in favour of a later one.
  EXPECT_EQ(updates::cpu_brand_from_cpuinfo("model name\t:   \nmodel name: Second\n"), "Second");
  EXPECT_EQ(updates::cpu_brand_from_cpuinfo("model names: x\nHardware: y\n"), std::nullopt);
}

std::string slurp(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DetectSystem, ReadsThisMachine) {
  // A reference reading of the same files, by other means.
  std::istringstream meminfo(slurp("/proc/meminfo"));
  std::string key;
  unsigned long long kb = 0;
  while (meminfo >> key) {
    if (key == "MemTotal:") {
      meminfo >> kb;
      break;
    }
    // Drops the rest of the line, so the next word read is a key again.
    meminfo.ignore(1 << 10, '\n');
  }
  ASSERT_GT(kb, 0u);
  const uint64_t expected_gib = std::max<uint64_t>(1, (kb * 1024 + (1ull << 29)) >> 30);
  const MachineInfo info = updates::detect_system();
  EXPECT_EQ(info.memory_gib, expected_gib);
  const std::string cpuinfo = slurp("/proc/cpuinfo");
  if (cpuinfo.find("model name") != std::string::npos) {
    EXPECT_NE(cpuinfo.find(info.processor_name), std::string::npos) << info.processor_name;
    EXPECT_NE(info.processor_name, kUnknownProcessorName);
  } else {
    EXPECT_EQ(info.processor_name, kUnknownProcessorName);
  }
}

}  // namespace
}  // namespace studio::testing
