/*
 * Reads the settings leniently: an unusable value falls back quietly, and only a failed file read
 * or a JSON syntax error is reported. The general decoder values are settled first because they
 * serve as fallbacks for the specific kinds.
 */
#include "engine/model/omega_config.h"

#include <limits>
#include <optional>

#include "base/atomic_file.h"
#include "base/strict_json.h"

namespace engine {
namespace {

using Json = nlohmann::ordered_json;

std::optional<uint32_t> integerSetting(const Json& root, const char* key, bool isGroupSize) {
  auto it = root.find(key);
  // The test is on the JSON number type, so 4.0 is refused although its value is whole.
  if (it == root.end() || !it->is_number_integer()) return std::nullopt;
  // Positive integers may arrive as either signed or unsigned JSON numbers.
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return std::nullopt;
  uint64_t value = it->get<uint64_t>();
  // Without this check the cast below would cut 4294967296 down to 0.
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (isGroupSize && value == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

base::Result<QuantSettings> parseOmegaConfig(std::string_view json) {
  auto parsed = base::parse_strict_json(json);
  if (!parsed) return std::unexpected(parsed.error());
  QuantSettings s;
  const Json& root = parsed->value;
  if (!root.is_object()) return s;

  auto bits = [&](const char* key, uint32_t fallback) {
    return integerSetting(root, key, false).value_or(fallback);
  };
  auto group = [&](const char* key, uint32_t fallback) {
    return integerSetting(root, key, true).value_or(fallback);
  };
  s.decBits = bits("bits", s.decBits);
  s.decGroupSize = group("group_size", s.decGroupSize);
  // The fallback is the value just read, not the struct's default, so this must follow the two
  // general lines. With "bits" 6 and "attn_bits" -1, attention gets 6, not 4.
  s.decAttnBits = bits("attn_bits", s.decBits);
  s.decAttnGroupSize = group("attn_group_size", s.decGroupSize);
  s.decMlpBits = bits("mlp_bits", s.decBits);
  s.decMlpGroupSize = group("mlp_group_size", s.decGroupSize);
  s.decHeadBits = bits("head_bits", s.decBits);
  s.decHeadGroupSize = group("head_group_size", s.decGroupSize);
  s.decEmbedBits = bits("embed_bits", s.decBits);
  s.decEmbedGroupSize = group("embed_group_size", s.decGroupSize);
  // The encoder does not inherit from the general keys: with "bits" 6 and no "encoder_bits" it
  // stays at 8.
  s.encBits = bits("encoder_bits", s.encBits);
  s.encGroupSize = group("encoder_group_size", s.encGroupSize);
  return s;
}

base::Result<QuantSettings> loadOmegaConfig(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) return std::unexpected(text.error());
  return parseOmegaConfig(*text);
}

}  // namespace engine
