// The vocabulary reader: any text gives a table or the strict reader's error. The table is the
// file's object read with the byte alphabet as documented (33-126, 161-172, 174-255 for
// themselves, the other 68 bytes in order for 256 onwards), a later key of the same id winning,
// rebuilt here on its own and compared whole.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/strict_json.h"
#include "base/unicode.h"
#include "engine/model/vocab_byte_table.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::map<char32_t, uint8_t> documented_alphabet() {
  std::map<char32_t, uint8_t> byte_of;
  char32_t next_shifted = 256;
  for (int byte = 0; byte < 256; ++byte) {
    const bool itself = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
    byte_of[itself ? static_cast<char32_t>(byte) : next_shifted++] = static_cast<uint8_t>(byte);
  }
  return byte_of;
}

const std::map<char32_t, uint8_t>& alphabet() {
  static const std::map<char32_t, uint8_t> instance = documented_alphabet();
  return instance;
}

engine::IdToByteString model_table(const nlohmann::ordered_json& root) {
  engine::IdToByteString table;
  if (!root.is_object()) return table;
  for (const auto& [key, value] : root.items()) {
    if (!value.is_number_integer()) return {};
  }
  for (const auto& [key, value] : root.items()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX) continue;
    std::string bytes;
    for (const char32_t code_point : base::to_code_points(key)) {
      if (auto found = alphabet().find(code_point); found != alphabet().end()) {
        bytes.push_back(static_cast<char>(found->second));
      }
    }
    table[value.get<int64_t>()] = bytes;
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int byte = 0; byte < 256; ++byte) {
    const char32_t code_point = engine::alphabetCodePointForByte(static_cast<uint8_t>(byte));
    FUZZ_CHECK(alphabet().at(code_point) == byte, "alphabet differs at " + std::to_string(byte));
    FUZZ_CHECK(engine::byteForAlphabetCodePoint(code_point) == byte, std::to_string(byte));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto table = engine::parseVocabByteTable(text);
  auto json = base::parse_strict_json(text);
  FUZZ_CHECK(table.has_value() == json.has_value(), "disagrees with the strict reader");
  if (!table) {
    FUZZ_CHECK(table.error().domain == "json", table.error().describe());
    return 0;
  }
  FUZZ_CHECK(*table == model_table(json->value), "table differs from the documented reading");
  return 0;
}
