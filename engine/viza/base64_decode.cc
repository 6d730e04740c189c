/*
 * Turns Base64 text into bytes, collecting six bits per character and emitting a byte whenever
 * eight are held.
 */
#include "engine/viza/base64_decode.h"

namespace viza {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // A third "=" stays in the part that is decoded and fails there, as does one in the middle.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const int value = sextet(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      // Bits left over at the end are dropped: "TWE=" holds 18 bits, giving two bytes and two
      // spare bits.
      out.push_back(static_cast<uint8_t>((bits >> held) & 0xFF));
    }
  }
  return out;
}

}  // namespace viza
