// The vector instruction tier the kernels use, chosen once from CPUID at first use and logged.
// A switch forces the plain (`..._generic`) kernels everywhere; the tests use it as the oracle,
// and the environment variable LC_COMPUTE_GENERIC=1 sets it at start-up.
// Thread-safe; changing the switch while command buffers run affects the next dispatch only.
#pragma once

#include <string_view>

namespace platform::compute {

enum class SimdTier {
  kGeneric,     // portable scalar code
  kAvx2F16c,    // AVX2, FMA and F16C
  kAvx512,      // AVX-512 F, BW, DQ, VL on top of the above
  kAvx512Vnni,  // plus the integer dot products (VNNI)
};

std::string_view simd_tier_name(SimdTier tier);

// What the processor offers (CPUID and the OS's saved register state).
SimdTier detected_simd_tier();
// The tier dispatch uses now: kGeneric while forced, else detected_simd_tier() capped by the
// ceiling.
SimdTier active_simd_tier();
// Caps the tier dispatch uses (tests run every variant the CPU offers); kAvx512Vnni lifts the
// cap.
void limit_simd_tier(SimdTier ceiling);
SimdTier simd_tier_ceiling();
void force_generic_kernels(bool forced);
bool generic_kernels_forced();

}  // namespace platform::compute
