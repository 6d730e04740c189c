/*
 * Turns a JSON vocabulary into a map from token id to raw bytes, undoing the printable alphabet
 * its token strings are written in. One Alphabet, built on first use, holds the lookup in both
 * directions. parseVocabByteTable passes the code points of each key through
 * byteForAlphabetCodePoint and collects the bytes; loadVocabByteTable only puts the file read in
 * front. The tables are not written after construction, so concurrent calls can share them.
 */
#include "engine/model/vocab_byte_table.h"

#include <array>
#include <cstdint>

#include "base/atomic_file.h"
#include "base/strict_json.h"
#include "base/unicode.h"

namespace engine {
namespace {

constexpr char32_t kFirstShiftedCodePoint = 256;
constexpr int kByteValues = 256;

bool standsForItself(int byte) {
  return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) ||
         (byte >= 174 && byte <= 255);
}

struct Alphabet {
  std::array<char32_t, kByteValues> codePointOfByte{};
  // Shifted code points 256 .. 256 + 67 back to their bytes.
  std::array<int16_t, kByteValues> byteOfShifted{};

  Alphabet() {
    byteOfShifted.fill(-1);
    char32_t next = kFirstShiftedCodePoint;
    for (int byte = 0; byte < kByteValues; ++byte) {
      if (standsForItself(byte)) {
        codePointOfByte[byte] = static_cast<char32_t>(byte);
      } else {
        // Bytes 0 to 31 take 256 to 287, so the space (32) becomes 288 and byte 127, the next one
        // that cannot stand for itself, becomes 289.
        byteOfShifted[next - kFirstShiftedCodePoint] = static_cast<int16_t>(byte);
        codePointOfByte[byte] = next++;
      }
    }
  }
};

const Alphabet& alphabet() {
  static const Alphabet instance;
  return instance;
}

}  // namespace

std::optional<uint8_t> byteForAlphabetCodePoint(char32_t codePoint) {
  if (codePoint < kByteValues) {
    if (standsForItself(static_cast<int>(codePoint))) return static_cast<uint8_t>(codePoint);
    return std::nullopt;
  }
  char32_t shifted = codePoint - kFirstShiftedCodePoint;
  // Keeps the index inside the array; slots past the last shifted byte still hold -1 and are
  // refused below.
  if (shifted >= kByteValues) return std::nullopt;
  int16_t byte = alphabet().byteOfShifted[shifted];
  if (byte < 0) return std::nullopt;
  return static_cast<uint8_t>(byte);
}

char32_t alphabetCodePointForByte(uint8_t byte) {
  return alphabet().codePointOfByte[byte];
}

base::Result<IdToByteString> parseVocabByteTable(std::string_view json) {
  auto parsed = base::parse_strict_json(json);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& root = parsed->value;
  IdToByteString table;
  if (!root.is_object()) return table;
  // A pass of its own before anything is stored, so one non-integer value empties the whole result
  // instead of leaving half a table.
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it.value().is_number_integer()) return IdToByteString{};
  }
  for (auto it = root.begin(); it != root.end(); ++it) {
    std::string bytes;
    for (char32_t codePoint : base::to_code_points(it.key())) {
      if (auto byte = byteForAlphabetCodePoint(codePoint))
        bytes.push_back(static_cast<char>(*byte));
    }
    // An id beyond the signed range is no token id; the integer check above let it through.
    if (it.value().is_number_unsigned() && it.value().get<uint64_t>() > INT64_MAX) continue;
    // When two keys carry the same id, the one visited last wins.
    table.insert_or_assign(it.value().get<int64_t>(), std::move(bytes));
  }
  return table;
}

base::Result<IdToByteString> loadVocabByteTable(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) return std::unexpected(text.error());
  return parseVocabByteTable(*text);
}

}  // namespace engine
