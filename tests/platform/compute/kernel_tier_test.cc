// The vector tier: chosen once from the processor, and the switch that forces the plain
// kernels, which dispatch must follow without any caller changing.
#include <gtest/gtest.h>

#include "platform/compute/cpu_features.h"
#include "platform/compute/kernels/fast_variants.h"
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
  ASSERT_NE(product.avx512, nullptr);
  auto chosen = pc::kernel_range_function(product, tier);
  switch (tier) {
    case pc::SimdTier::kGeneric:
      EXPECT_EQ(chosen, product.generic);
      break;
    case pc::SimdTier::kAvx2F16c:
      EXPECT_EQ(chosen, product.avx2);
      break;
    case pc::SimdTier::kAvx512:
    case pc::SimdTier::kAvx512Vnni:
      EXPECT_EQ(chosen, product.avx512);
      break;
  }
  // Kernels without a faster variant fall back to their plain twin on every tier.
  const auto& flatten = pc::kernel_entry(pc::KernelId::kConvTransposeFlatten);
  for (auto t : {pc::SimdTier::kGeneric, pc::SimdTier::kAvx2F16c, pc::SimdTier::kAvx512,
                 pc::SimdTier::kAvx512Vnni})
    EXPECT_EQ(pc::kernel_range_function(flatten, t), flatten.generic) << pc::simd_tier_name(t);
  // One with an AVX2 variant only serves it on the AVX-512 tier too.
  const auto& add_pos = pc::kernel_entry(pc::KernelId::kAddPosAndStripPad);
  ASSERT_NE(add_pos.avx2, nullptr);
  ASSERT_EQ(add_pos.avx512, nullptr);
  for (auto t : {pc::SimdTier::kAvx2F16c, pc::SimdTier::kAvx512, pc::SimdTier::kAvx512Vnni})
    EXPECT_EQ(pc::kernel_range_function(add_pos, t), add_pos.avx2) << pc::simd_tier_name(t);
}

TEST(KernelTier, CeilingCapsTheTierWithoutRaisingIt) {
  TierScope avx2(TierMode::kAvx2);
  pc::SimdTier detected = pc::detected_simd_tier();
  pc::SimdTier expected = detected >= pc::SimdTier::kAvx512 ? pc::SimdTier::kAvx2F16c : detected;
  EXPECT_EQ(pc::active_simd_tier(), expected);
  {
    TierScope native(TierMode::kNative);
    EXPECT_EQ(pc::active_simd_tier(), detected);
  }
  EXPECT_EQ(pc::active_simd_tier(), expected);  // the scope put the cap back
}

// The one-row integer product applies only where its layout holds and the processor has VNNI.
TEST(KernelTier, IntegerProductTakesOneRowOf4To8BitsInPowerOfTwoGroups) {
  struct Case {
    uint32_t m, bits, group;
    pc::SimdTier tier;
    bool applies;
  };
  const pc::SimdTier vnni = pc::SimdTier::kAvx512Vnni;
  const Case cases[] = {
      {1, 4, 64, vnni, true},
      {1, 8, 32, vnni, true},
      {1, 4, 256, vnni, true},
      {1, 8, 1024, vnni, true},
      {1, 6, 64, vnni, true},
      {1, 6, 32, vnni, true},
      {1, 6, 96, vnni, false},
      {2, 6, 64, vnni, false},
      {1, 5, 64, vnni, false},
      {2, 4, 64, vnni, false},
      {1, 4, 16, vnni, false},
      {1, 4, 48, vnni, false},
      {1, 8, 96, vnni, false},
      {1, 4, 64, pc::SimdTier::kAvx512, false},
      {1, 4, 64, pc::SimdTier::kAvx2F16c, false},
  };
  for (const Case& c : cases) {
    pc::ProductRecord record{2048, 16, c.m, c.bits, c.group, 0, 0};
    EXPECT_EQ(pc::kernels::int16_product_applies(record, c.tier), c.applies)
        << "m " << c.m << " bits " << c.bits << " group " << c.group << " tier "
        << pc::simd_tier_name(c.tier);
  }
}

}  // namespace
}  // namespace compute_test
