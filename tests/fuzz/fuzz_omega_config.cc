// The quantisation settings reader: any text gives settings or the strict reader's error, never
// a group size of 0; each setting is its key's integer when that lies in the unsigned 32-bit
// range (above 0 for group sizes), else its documented default.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/strict_json.h"
#include "engine/model/omega_config.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Models one setting: the value under key if it is an integer that fits uint32_t, otherwise
// fallback. With group set, 0 also gives fallback; without it, 0 is kept, so "bits": 0 stays 0.
uint32_t expected(const nlohmann::ordered_json& root, const char* key, uint32_t fallback,
                  bool group) {
  // A root such as [] is valid JSON but has no keys, so every setting takes its fallback; at()
  // below would throw on a missing key.
  if (!root.is_object() || !root.contains(key)) return fallback;
  const auto& value = root.at(key);
  // A number with a fraction part, even 4.0, is not an integer here and gives fallback.
  if (!value.is_number_integer()) return fallback;
  // Unsigned values are compared as uint64_t, since one above INT64_MAX would turn negative if
  // read as int64_t. 4294967296 gives fallback instead of wrapping to 0.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max() || (group && v == 0)) return fallback;
    return static_cast<uint32_t>(v);
  }
  const int64_t v = value.get<int64_t>();
  if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()} || (group && v == 0)) {
    return fallback;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto settings = engine::parseOmegaConfig(text);
  auto json = base::parse_strict_json(text);
  // Both readers must accept or refuse together, which is also what makes reading json->value safe
  // once settings holds a value.
  FUZZ_CHECK(settings.has_value() == json.has_value(), "disagrees with the strict reader");
  if (!settings) {
    FUZZ_CHECK(settings.error().domain == "json", settings.error().describe());
    return 0;
  }
  const auto& root = json->value;
  const engine::QuantSettings& s = *settings;
  // These two are worked out first because they are the fallbacks for the other dec fields:
  // {"bits": 6, "attn_bits": -1} expects decAttnBits 6. The encoder fields ignore them and fall
  // back to 8 and 64.
  const uint32_t bits = expected(root, "bits", 4, false);
  const uint32_t group = expected(root, "group_size", 32, true);
  const struct {
    uint32_t got, want;
    const char* name;
  } fields[] = {
      {s.decBits, bits, "bits"},
      {s.decGroupSize, group, "group_size"},
      {s.decAttnBits, expected(root, "attn_bits", bits, false), "attn_bits"},
      {s.decAttnGroupSize, expected(root, "attn_group_size", group, true), "attn_group_size"},
      {s.decMlpBits, expected(root, "mlp_bits", bits, false), "mlp_bits"},
      {s.decMlpGroupSize, expected(root, "mlp_group_size", group, true), "mlp_group_size"},
      {s.decHeadBits, expected(root, "head_bits", bits, false), "head_bits"},
      {s.decHeadGroupSize, expected(root, "head_group_size", group, true), "head_group_size"},
      {s.decEmbedBits, expected(root, "embed_bits", bits, false), "embed_bits"},
      {s.decEmbedGroupSize, expected(root, "embed_group_size", group, true), "embed_group_size"},
      {s.encBits, expected(root, "encoder_bits", 8, false), "encoder_bits"},
      {s.encGroupSize, expected(root, "encoder_group_size", 64, true), "encoder_group_size"},
  };
  for (const auto& field : fields) {
    FUZZ_CHECK(field.got == field.want, std::string(field.name) + " = " +
                                            std::to_string(field.got) + ", expected " +
                                            std::to_string(field.want));
  }
  // Tested on the reader's result alone, so it does not depend on expected() being right.
  FUZZ_CHECK(s.decGroupSize && s.decAttnGroupSize && s.decMlpGroupSize && s.decHeadGroupSize &&
                 s.decEmbedGroupSize && s.encGroupSize,
             "a group size of 0");
  return 0;
}
