/*
 * Holds the conditions that a parsed tensor table and a weight reader's error must meet, reporting
 * a breach under the tensor's name or the error's description, and assembles a little-endian
 * number byte by byte, whatever the host's byte order.
 */
#include "tests/fuzz/safetensors_checks.h"

#include "engine/model/asr_errors.h"
#include "engine/model/safetensors_header.h"
#include "tests/fuzz/fuzz_check.h"

namespace fuzz {

void check_tensor_table(const engine::TensorTable& table, int64_t data_length) {
  for (const auto& [name, slice] : table) {
    FUZZ_CHECK(slice.offset >= 0 && slice.length >= 0, name);
    // Written as a subtraction because offset + length could overflow for two values near
    // INT64_MAX.
    FUZZ_CHECK(slice.offset <= data_length - slice.length, name + " lies past the data");
    const int64_t element_bytes = engine::dtypeBytes(slice.dtype);
    if (element_bytes == 0) continue;
    // Wide arithmetic, saturating: a product past 2^64 cannot equal a real length.
    unsigned __int128 bytes = static_cast<unsigned __int128>(element_bytes);
    for (const int64_t dim : slice.shape) {
      FUZZ_CHECK(dim >= 0, name + " has a negative dimension");
      bytes *= static_cast<uint64_t>(dim);
      // Clamping at each step keeps the next product within 128 bits, since bytes is at most 2^64
      // and dim is below 2^63. A later zero dimension still brings the result to 0.
      if (bytes > (static_cast<unsigned __int128>(1) << 64))
        bytes = static_cast<unsigned __int128>(1) << 64;
    }
    FUZZ_CHECK(bytes == static_cast<unsigned __int128>(slice.length),
               name + " spans other than its shape");
  }
}

void check_weight_error(const base::Error& error) {
  if (error.domain == "json") return;
  FUZZ_CHECK(error.domain == engine::kAsrErrorDomain, error.describe());
  const auto code = static_cast<engine::AsrError>(error.code);
  FUZZ_CHECK(code == engine::AsrError::kCorruptWeights ||
                 code == engine::AsrError::kHeaderNotObject ||
                 code == engine::AsrError::kWeightsAccess,
             error.describe());
}

uint64_t read_le64(std::string_view bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

}  // namespace fuzz
