// The ".npy" token table reader: any bytes give ids or an error value. Ids come only from a
// little-endian int32 file and are its data section read 4 bytes at a time; writing them as a
// fresh version 1 file reads back the same ids.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/asr_errors.h"
#include "engine/model/npy_int32.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kMagic = "\x93NUMPY";

uint32_t le(std::string_view bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// A version 1 file of the ids, its header padded so the data starts on 64 bytes.
std::string write_npy(const std::vector<int32_t>& ids) {
  std::string header =
      "{'descr': '<i4', 'fortran_order': False, 'shape': (" + std::to_string(ids.size()) + ",), }";
  const size_t prefix = 10;
  while ((prefix + header.size() + 1) % 64 != 0) header.push_back(' ');
  header.push_back('\n');
  std::string file(kMagic);
  file.push_back('\x01');
  file.push_back('\x00');
  file.push_back(static_cast<char>(header.size() & 0xff));
  file.push_back(static_cast<char>(header.size() >> 8));
  file += header;
  for (const int32_t id : ids) {
    const auto bits = static_cast<uint32_t>(id);
    for (int shift = 0; shift < 32; shift += 8) file.push_back(static_cast<char>(bits >> shift));
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  auto ids = engine::parseNpyInt32(bytes, "ids.npy");
  if (!ids) {
    FUZZ_CHECK(ids.error().domain == engine::kAsrErrorDomain &&
                   ids.error().code == static_cast<int>(engine::AsrError::kBadNpy),
               ids.error().describe());
    return 0;
  }
  FUZZ_CHECK(bytes.starts_with(kMagic), "ids from a file without the magic");
  const bool version1 = static_cast<uint8_t>(bytes[6]) == 1;
  const size_t prefix = version1 ? 10 : 12;
  FUZZ_CHECK(size >= prefix, "ids from a file shorter than its prefix");
  const size_t header = le(bytes, 8, version1 ? 2 : 4);
  FUZZ_CHECK(header <= size - prefix, "ids from a header past the end");
  FUZZ_CHECK(bytes.substr(prefix, header).find("<i4") != std::string_view::npos,
             "ids from a file that never names <i4");
  const size_t start = prefix + header;
  FUZZ_CHECK(ids->size() == (size - start) / 4, "wrong number of ids");
  for (size_t i = 0; i < ids->size(); ++i) {
    FUZZ_CHECK(static_cast<uint32_t>((*ids)[i]) == le(bytes, start + 4 * i, 4), "id misread");
  }

  auto again = engine::parseNpyInt32(write_npy(*ids), "ids.npy");
  FUZZ_CHECK(again.has_value() && *again == *ids, "written ids read back otherwise");
  return 0;
}
