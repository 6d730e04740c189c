// The machine's processor name and memory size, read from /proc on Linux.
// Thread-safe: reads files, changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/account_state.h"

namespace studio::updates {

// Whole GiB from a byte count written as an unsigned decimal (an optional leading "+", then
// digits only, no overflow): rounded to the nearest GiB, at least 1. None, or text that does
// not parse, gives kUnknownMemoryGib.
uint64_t memory_gib_from_bytes_text(std::optional<std::string_view> bytes_text);

// The byte count of the "MemTotal:" line of /proc/meminfo text (given in kB), as decimal text;
// none when the line is missing or malformed.
std::optional<std::string> mem_total_bytes_text(std::string_view meminfo);

// The first "model name" value of /proc/cpuinfo text, trimmed; none when absent or blank.
std::optional<std::string> cpu_brand_from_cpuinfo(std::string_view cpuinfo);

// The processor name (kUnknownProcessorName when unreadable) and the memory size
// (kUnknownMemoryGib when unreadable).
MachineInfo detect_system();

}  // namespace studio::updates
