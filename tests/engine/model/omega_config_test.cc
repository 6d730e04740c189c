/*
 * Tests how the quantization config JSON becomes a QuantSettings value. JSON texts are parsed and
 * compared field by field with the expected settings; unusable values fall back to defaults,
 * whereas syntax and read errors are returned to the caller.
 */
#include "engine/model/omega_config.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

struct ConfigCase {
  const char* json;
  QuantSettings expected;
};

// Pairs of bits and group size, passed on in the order QuantSettings takes them. The arguments
// share one type, so a swapped pair would still compile.
QuantSettings settings(uint32_t db, uint32_t dg, uint32_t ab, uint32_t ag, uint32_t mb, uint32_t mg,
                       uint32_t hb, uint32_t hg, uint32_t eb, uint32_t eg, uint32_t encb,
                       uint32_t encg) {
  return QuantSettings{db, dg, ab, ag, mb, mg, hb, hg, eb, eg, encb, encg};
}

void expectSame(const QuantSettings& a, const QuantSettings& b) {
  EXPECT_EQ(a.decBits, b.decBits);
  EXPECT_EQ(a.decGroupSize, b.decGroupSize);
  EXPECT_EQ(a.decAttnBits, b.decAttnBits);
  EXPECT_EQ(a.decAttnGroupSize, b.decAttnGroupSize);
  EXPECT_EQ(a.decMlpBits, b.decMlpBits);
  EXPECT_EQ(a.decMlpGroupSize, b.decMlpGroupSize);
  EXPECT_EQ(a.decHeadBits, b.decHeadBits);
  EXPECT_EQ(a.decHeadGroupSize, b.decHeadGroupSize);
  EXPECT_EQ(a.decEmbedBits, b.decEmbedBits);
  EXPECT_EQ(a.decEmbedGroupSize, b.decEmbedGroupSize);
  EXPECT_EQ(a.encBits, b.encBits);
  EXPECT_EQ(a.encGroupSize, b.encGroupSize);
}

TEST(OmegaConfig, KeysDefaultsAndFallbacks) {
  const QuantSettings defaults = settings(4, 32, 4, 32, 4, 32, 4, 32, 4, 32, 8, 64);
  // bits and group_size are the fallback for the narrower decoder keys but not for the encoder.
  // With bits 6, group_size 64, mlp_bits 4 and head_group_size 128, attention gets 6/64, mlp 4/64
  // and head 6/128, while the encoder keeps 8/64. 4294967295 still fits 32 bits and is accepted;
  // 4294967296 is not.
  const ConfigCase cases[] = {
      {"{}", defaults},
      {"[]", defaults},
      {"7", defaults},
      {R"({"bits":8})", settings(8, 32, 8, 32, 8, 32, 8, 32, 8, 32, 8, 64)},
      {R"({"bits":6,"group_size":64,"mlp_bits":4,"head_group_size":128,"embed_bits":8})",
       settings(6, 64, 6, 64, 4, 64, 6, 128, 8, 64, 8, 64)},
      {R"({"attn_bits":8,"attn_group_size":64,"encoder_bits":4,"encoder_group_size":32})",
       settings(4, 32, 8, 64, 4, 32, 4, 32, 4, 32, 4, 32)},
      // Not integers: the default stays.
      {R"({"bits":8.0,"group_size":"64","encoder_bits":true,"mlp_bits":null})", defaults},
      // Outside the unsigned 32-bit range, or a zero group size: the default stays.
      {R"({"bits":-4,"group_size":0,"encoder_group_size":4294967296,"embed_bits":4294967295})",
       settings(4, 32, 4, 32, 4, 32, 4, 32, 4294967295u, 32, 8, 64)},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = parseOmegaConfig(c.json);
    ASSERT_TRUE(parsed) << parsed.error().describe();
    expectSame(*parsed, c.expected);
  }
}

TEST(OmegaConfig, SyntaxAndReadErrorsPassThrough) {
  // The trailing comma is a syntax error, so no settings come back, not even the defaults.
  auto bad = parseOmegaConfig("{\"bits\": 4,}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().domain, "json");
  auto missing = loadOmegaConfig("/nonexistent-folder/omega_config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().domain, "os");
}

}  // namespace
}  // namespace engine
