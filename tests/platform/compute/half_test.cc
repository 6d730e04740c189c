// fp16 conversions against numpy: every one of the 65536 fp16 values widened, and narrowing
// of values around every rounding boundary (midpoints between neighbours, the subnormal range,
// the overflow edge, infinities and NaN).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "tests/platform/compute/kernel_harness.h"

namespace compute_test {
namespace {

// An exponent of all ones means infinity or NaN, and the mantissa decides: 0x7c00 is infinity,
// 0x7e00 is NaN. The sign is ignored.
bool is_half_nan(pc::half_bits h) {
  return (h & 0x7c00) == 0x7c00 && (h & 0x03ff) != 0;
}

TEST(HalfConversion, MatchesNumpyEverywhere) {
  std::vector<pc::half_bits> halves(1 << 16);
  for (uint32_t i = 0; i < halves.size(); ++i) halves[i] = pc::half_bits(i);

  // Every finite half, the midpoints to its upper neighbour and one float either side of them.
  std::vector<float> floats;
  // Stops before infinity, 0x7c00. For the last finite half, 65504, the upper neighbour is
  // infinity and so is the midpoint, which is why the overflow edge is added by hand below.
  for (uint32_t i = 0; i < 0x7c00; ++i) {
    for (uint32_t sign : {0u, 0x8000u}) {
      float here = pc::half_to_float(pc::half_bits(i | sign));
      float next = pc::half_to_float(pc::half_bits((i + 1) | sign));
      // A midpoint needs one significant bit more than a half, so it fits a float exactly. Between
      // 1.0 and 1.0009765625 it is 1.00048828125, a tie that goes to the even 1.0, while the next
      // float up goes to the neighbour.
      float middle = float((double(here) + double(next)) / 2);
      floats.insert(floats.end(), {here, middle, std::nextafter(middle, 0.0f),
                                   std::nextafter(middle, INFINITY * (sign ? -1 : 1))});
    }
  }
  // 65520 is the tie that rounds to infinity. 2.9802322e-08 is 2^-25, halfway between zero and the
  // smallest subnormal. The last NaN has only its lowest mantissa bit set, so plain truncation to
  // ten bits would turn it into infinity.
  floats.insert(floats.end(),
                {65504.0f, 65519.99f, 65520.0f, 1e30f, -1e30f, INFINITY, -INFINITY,
                 std::numeric_limits<float>::denorm_min(), 2.9802322e-08f, 2.9802326e-08f,
                 std::nanf(""), -std::nanf(""), std::bit_cast<float>(0x7f800001u)});

  Reference reference("half");
  reference.add("halves", npy_halves(halves, {int64_t(halves.size())}));
  NpyArray float_array{"<f4", {int64_t(floats.size())}, {}};
  float_array.bytes.resize(floats.size() * 4);
  std::memcpy(float_array.bytes.data(), floats.data(), float_array.bytes.size());
  reference.add("floats", float_array);
  ASSERT_TRUE(reference.run());

  const NpyArray& widened = reference.expected("widened");
  ASSERT_EQ(widened.count(), halves.size());
  size_t bad = 0;
  for (size_t i = 0; i < halves.size(); ++i) {
    float expected;
    std::memcpy(&expected, widened.bytes.data() + 4 * i, 4);
    float got = pc::half_to_float(halves[i]);
    // Comparing bits tells -0 from +0, which == would not. Any NaN is accepted for a NaN.
    bool same = std::isnan(expected)
                    ? std::isnan(got)
                    : std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(expected);
    // Every mismatch is counted, but just the first five are printed.
    if (!same && bad++ < 5) ADD_FAILURE() << "half 0x" << std::hex << i << " widened to " << got;
  }
  EXPECT_EQ(bad, 0u);

  const NpyArray& narrowed = reference.expected("narrowed");
  ASSERT_EQ(narrowed.count(), floats.size());
  bad = 0;
  for (size_t i = 0; i < floats.size(); ++i) {
    pc::half_bits expected;
    std::memcpy(&expected, narrowed.bytes.data() + 2 * i, 2);
    pc::half_bits got = pc::float_to_half(floats[i]);
    // For a NaN the sign has to agree with numpy, the payload need not.
    bool same = is_half_nan(expected) ? is_half_nan(got) && (got & 0x8000) == (expected & 0x8000)
                                      : got == expected;
    if (!same && bad++ < 5)
      ADD_FAILURE() << "float " << floats[i] << " (0x" << std::hex
                    << std::bit_cast<uint32_t>(floats[i]) << ") narrowed to 0x" << got
                    << ", numpy 0x" << expected;
  }
  EXPECT_EQ(bad, 0u);
}

// Needs no reference: widening is exact, so narrowing has to return the same bits, including the
// sign of -0. A NaN only has to stay a NaN.
TEST(HalfConversion, RoundTripKeepsEveryHalf) {
  for (uint32_t i = 0; i < (1u << 16); ++i) {
    auto h = pc::half_bits(i);
    pc::half_bits back = pc::float_to_half(pc::half_to_float(h));
    if (is_half_nan(h)) {
      ASSERT_TRUE(is_half_nan(back)) << std::hex << i;
    } else {
      ASSERT_EQ(back, h) << std::hex << i;
    }
  }
}

}  // namespace
}  // namespace compute_test
