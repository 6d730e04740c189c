// The vector tier: chosen once from the processor, and the switch that forces the plain
// kernels, which dispatch must follow without any caller changing.
#include <gtest/gtest.h>

#include "platform/compute/cpu_features.h"
#include "platform/compute/kernels/kernel_table.h"
#include "tests/platform/compute/kernel_harness.h"

namespace compute_test {
namespace {

TEST(KernelTier, ForcingPlainKernelsSelectsTheGenericTwins) {
  TierScope generic(TierMode::kGeneric);
  EXPECT_EQ(pc::active_simd_tier(), pc::SimdTier::kGeneric);
  for (size_t i = 0; i < pc::kKernelCount; ++i) {
    const auto& entry = pc::kernel_entry(static_cast<pc::KernelId>(i));
    EXPECT_EQ(entry.name, pc::kKernelNames[i]);
    EXPECT_EQ(pc::kernel_range_function(entry, pc::active_simd_tier()), entry.generic)
        << entry.name;
  }
}

TEST(KernelTier, NativeTierUsesAFastVariantWhereOneExists) {
  TierScope native(TierMode::kNative);
  pc::SimdTier tier = pc::active_simd_tier();
  EXPECT_EQ(tier, pc::detected_simd_tier());
  const auto& product = pc::kernel_entry(pc::KernelId::kQuantizedMatmul);
  ASSERT_NE(product.avx2, nullptr);
  auto chosen = pc::kernel_range_function(product, tier);
  EXPECT_EQ(chosen, tier == pc::SimdTier::kGeneric ? product.generic : product.avx2);
  // Kernels without a faster variant fall back to their plain twin on every tier.
  const auto& norm = pc::kernel_entry(pc::KernelId::kRmsNorm2048);
  for (auto t : {pc::SimdTier::kGeneric, pc::SimdTier::kAvx2F16c, pc::SimdTier::kAvx512})
    EXPECT_EQ(pc::kernel_range_function(norm, t), norm.generic) << pc::simd_tier_name(t);
}

}  // namespace
}  // namespace compute_test
