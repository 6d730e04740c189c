// Standard Base64 (RFC 4648 alphabet, "=" padding) to bytes.
// Thread-safe (pure function).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace viza {

// The bytes of `text`, or nullopt when it is not standard Base64: characters outside the
// alphabet, a length that is not a multiple of four, or padding anywhere but at the end.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);

}  // namespace viza
