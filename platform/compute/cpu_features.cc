/*
 * Chooses the vector instruction tier that kernels may use. The processor and operating system are
 * probed once and the result is cached and logged; each query then combines it with two atomic
 * settings, a forced-generic flag and a ceiling, which can lower the tier but never raise it above
 * what was detected.
 */
#include "platform/compute/cpu_features.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform::compute {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// XCR0 bits the OS must save for the registers each tier uses.
constexpr uint64_t kXcr0Avx = 0x6;      // SSE and AVX state
constexpr uint64_t kXcr0Avx512 = 0xe6;  // plus opmask and the upper ZMM halves

// xgetbv faults unless the OS has enabled XSAVE, so probe() checks the OSXSAVE bit before calling
// this.
uint64_t read_xcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

SimdTier probe() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return SimdTier::kGeneric;
  bool osxsave = ecx & bit_OSXSAVE;
  bool fma = ecx & bit_FMA;
  bool f16c = ecx & bit_F16C;
  bool avx = ecx & bit_AVX;
  if (!osxsave || !avx) return SimdTier::kGeneric;
  uint64_t xcr0 = read_xcr0();
  // A CPU flag alone is not enough: unless the OS saves the wide registers, a context switch would
  // corrupt them.
  if ((xcr0 & kXcr0Avx) != kXcr0Avx) return SimdTier::kGeneric;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return SimdTier::kGeneric;
  bool avx2 = ebx & bit_AVX2;
  if (!(avx2 && fma && f16c)) return SimdTier::kGeneric;
  // Needs all four AVX-512 subsets and the OS state bits; missing one falls back to AVX2.
  bool avx512 = (ebx & bit_AVX512F) && (ebx & bit_AVX512BW) && (ebx & bit_AVX512DQ) &&
                (ebx & bit_AVX512VL) && (xcr0 & kXcr0Avx512) == kXcr0Avx512;
  if (!avx512) return SimdTier::kAvx2F16c;
  // ecx still holds the leaf 7 result here, not the leaf 1 flags read earlier.
  return (ecx & bit_AVX512VNNI) ? SimdTier::kAvx512Vnni : SimdTier::kAvx512;
}
#else
SimdTier probe() {
  return SimdTier::kGeneric;
}
#endif

bool generic_from_environment() {
  const char* value = std::getenv("LC_COMPUTE_GENERIC");
  // Just the exact text "1" counts; "true" or "01" leaves the flag off.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::atomic<bool>& forced_flag() {
  // The environment is read at first use; later changes go through force_generic_kernels.
  static std::atomic<bool> flag{generic_from_environment()};
  return flag;
}

std::atomic<SimdTier>& ceiling_value() {
  static std::atomic<SimdTier> ceiling{SimdTier::kAvx512Vnni};
  return ceiling;
}

}  // namespace

std::string_view simd_tier_name(SimdTier tier) {
  switch (tier) {
    case SimdTier::kGeneric:
      return "generic";
    case SimdTier::kAvx2F16c:
      return "avx2+f16c";
    case SimdTier::kAvx512:
      return "avx512";
    case SimdTier::kAvx512Vnni:
      return "avx512+vnni";
  }
  return "generic";
}

SimdTier detected_simd_tier() {
  // Static initialisation runs once even with concurrent callers, so the log line appears once.
  static const SimdTier tier = [] {
    SimdTier found = probe();
    std::string line = "vector tier ";
    line += simd_tier_name(found);
    if (forced_flag().load()) line += " (plain kernels forced)";
    base::log_line("[compute] ", line);
    return found;
  }();
  return tier;
}

SimdTier active_simd_tier() {
  SimdTier detected = detected_simd_tier();
  if (forced_flag().load(std::memory_order_relaxed)) return SimdTier::kGeneric;
  SimdTier ceiling = ceiling_value().load(std::memory_order_relaxed);
  // Takes the lower of the two, relying on the enum values rising with capability: detected
  // kAvx512 under a kAvx2F16c ceiling gives kAvx2F16c.
  return static_cast<int>(detected) < static_cast<int>(ceiling) ? detected : ceiling;
}

void limit_simd_tier(SimdTier ceiling) {
  ceiling_value().store(ceiling);
}

SimdTier simd_tier_ceiling() {
  return ceiling_value().load();
}

void force_generic_kernels(bool forced) {
  forced_flag().store(forced);
}

bool generic_kernels_forced() {
  return forced_flag().load();
}

}  // namespace platform::compute
