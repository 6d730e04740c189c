/*
 * Decodes an array file into a flat list of ids. The checks run in an order that proves each
 * header field lies inside the data before it is read, and only then is the payload converted. Of
 * the header dictionary only the element type is consulted, so the array's shape has no effect on
 * the result.
 */
#include "engine/model/npy_int32.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "base/atomic_file.h"
#include "engine/model/asr_errors.h"

namespace engine {
namespace {

constexpr std::string_view kMagic = "\x93NUMPY";
constexpr size_t kVersionByte = 6;
constexpr size_t kHeaderLengthOffset = 8;
constexpr size_t kVersion1Prefix = 10;  // magic, version, 16-bit header length
constexpr size_t kLaterPrefix = 12;     // magic, version, 32-bit header length
constexpr std::string_view kLittleEndianInt32 = "<i4";

base::Error badNpy(std::string_view name, std::string_view why) {
  return asrError(AsrError::kBadNpy, std::string(name) + ": " + std::string(why));
}

// The quoted value of 'descr' in the header dictionary, e.g. "<i4".
std::optional<std::string_view> descrOf(std::string_view header) {
  // This is a plain text search, not a dictionary parser. In "{'descr': '<i4'" the colon is at 8,
  // the quotes at 10 and 14, so the 3 characters from 11 are returned. Searching from the colon
  // skips the quote that closes the key.
  size_t key = header.find("descr");
  if (key == std::string_view::npos) return std::nullopt;
  size_t colon = header.find(':', key);
  if (colon == std::string_view::npos) return std::nullopt;
  size_t open = header.find_first_of("'\"", colon);
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = header.find(header[open], open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return header.substr(open + 1, close - open - 1);
}

// Goes from the highest byte down, so bytes 76 00 (hex) give 118. The caller must ensure that
// offset + width lies within the data.
uint32_t littleEndian(std::string_view bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

}  // namespace

base::Result<std::vector<int32_t>> parseNpyInt32(std::string_view bytes, std::string_view name) {
  if (bytes.size() < kVersion1Prefix || bytes.substr(0, kMagic.size()) != kMagic) {
    return std::unexpected(badNpy(name, "not a NumPy array file"));
  }
  const bool version1 = static_cast<uint8_t>(bytes[kVersionByte]) == 1;
  const size_t prefix = version1 ? kVersion1Prefix : kLaterPrefix;
  // The first check guaranteed only 10 bytes, but a 32-bit length field reaches to byte 11.
  if (bytes.size() < prefix) return std::unexpected(badNpy(name, "header runs past the file"));
  const size_t headerLength = littleEndian(bytes, kHeaderLengthOffset, version1 ? 2 : 4);
  // Subtracting from the size cannot wrap after the check above, whereas adding a huge length to
  // the prefix could on a 32-bit size type.
  if (headerLength > bytes.size() - prefix) {
    return std::unexpected(badNpy(name, "header runs past the file"));
  }
  auto descr = descrOf(bytes.substr(prefix, headerLength));
  if (!descr || *descr != kLittleEndianInt32) {
    return std::unexpected(
        badNpy(name, "dtype " + std::string(descr.value_or("?")) + " is not little-endian int32"));
  }
  std::string_view data = bytes.substr(prefix + headerLength);
  std::vector<int32_t> values(data.size() / sizeof(int32_t));
  for (size_t i = 0; i < values.size(); ++i) {
    // Assembling each value from bytes needs no alignment and no particular host byte order; FF FF
    // FF FF becomes -1.
    values[i] = static_cast<int32_t>(littleEndian(data, i * sizeof(int32_t), sizeof(int32_t)));
  }
  return values;
}

base::Result<std::vector<int32_t>> loadNpyInt32(const std::string& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  size_t slash = path.rfind('/');
  return parseNpyInt32(*bytes, slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace engine
