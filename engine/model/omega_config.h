// The quantisation settings of a model folder ("omega_config.json"). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace engine {

struct QuantSettings {
  uint32_t decBits = 4;
  uint32_t decGroupSize = 32;
  uint32_t decAttnBits = 4;
  uint32_t decAttnGroupSize = 32;
  uint32_t decMlpBits = 4;
  uint32_t decMlpGroupSize = 32;
  uint32_t decHeadBits = 4;
  uint32_t decHeadGroupSize = 32;
  uint32_t decEmbedBits = 4;
  uint32_t decEmbedGroupSize = 32;
  uint32_t encBits = 8;
  uint32_t encGroupSize = 64;
};

// Settings from the text of "omega_config.json": "bits" and "group_size" (defaults 4 and 32)
// and the "attn_", "mlp_", "head_", "embed_" kinds defaulting to them; "encoder_bits" and
// "encoder_group_size" (8 and 64). A key that is missing, not an integer, outside the
// unsigned 32-bit range, or a group size of 0 (it would divide by zero) takes its default; a
// top level that is not an object gives all defaults.
// Fails: JSON syntax errors as the strict reader reports them.
base::Result<QuantSettings> parseOmegaConfig(std::string_view json);

// The same from a file. Fails: the file-read error, or the JSON syntax error.
base::Result<QuantSettings> loadOmegaConfig(const std::string& path);

}  // namespace engine
