// The weight file header reader: any header text and data length give a table or an error value.
// A table holds exactly the entries the header describes in full, each inside the data section
// and, for a known element type, spanning its shape.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/strict_json.h"
#include "engine/model/asr_errors.h"
#include "engine/model/safetensors_header.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/safetensors_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0 picks the data length: small ones near the offsets a short header can name, and the
  // extremes.
  const int64_t lengths[] = {0, 1, 16, 64, 1000, 16384, int64_t{1} << 40, INT64_MAX};
  const int64_t data_length = data[0] < 8 ? lengths[data[0]] : data[0] - 8;
  const std::string_view header = fuzz::as_text(data + 1, size - 1);

  auto table = engine::parseSafetensorsHeader(header, data_length);
  if (!table) {
    fuzz::check_weight_error(table.error());
    FUZZ_CHECK(table.error().code != static_cast<int>(engine::AsrError::kWeightsAccess),
               "no file was opened");
    return 0;
  }
  fuzz::check_tensor_table(*table, data_length);
  auto json = base::parse_strict_json(header);
  FUZZ_CHECK(json.has_value() && json->value.is_object(), "a table from no object");
  for (const auto& [name, slice] : *table) {
    FUZZ_CHECK(name != "__metadata__" && json->value.contains(name), name);
    const auto& entry = json->value.at(name);
    FUZZ_CHECK(entry.at("dtype") == slice.dtype, name);
  }
  return 0;
}
