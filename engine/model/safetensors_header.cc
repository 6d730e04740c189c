/*
 * Turns a JSON header into a table of checked byte ranges. An entry without the expected form is
 * passed over, but one with the right form and impossible numbers fails the whole parse, so no
 * partial table is returned. integerList reads the numbers, and expectedBytes then ties shape and
 * dtype to the range's length.
 */
#include "engine/model/safetensors_header.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/strict_json.h"
#include "engine/model/asr_errors.h"

namespace engine {
namespace {

using Json = nlohmann::ordered_json;

struct DtypeSize {
  std::string_view name;
  int64_t bytes;
};

constexpr DtypeSize kDtypeSizes[] = {
    {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E4M3", 1}, {"F8_E5M2", 1},
    {"U16", 2},  {"I16", 2}, {"F16", 2}, {"BF16", 2},    {"U32", 4},
    {"I32", 4},  {"F32", 4}, {"U64", 8}, {"I64", 8},     {"F64", 8},
};

// One item that is not an integer, such as 2.5, rejects the whole list. An empty array is valid
// and gives an empty list.
std::optional<std::vector<int64_t>> integerList(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (item.is_number_unsigned()) {
      uint64_t v = item.get<uint64_t>();
      // Beyond the signed range it can only be corrupt; keep it visible to the checks.
      out.push_back(v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                        ? -1
                        : static_cast<int64_t>(v));
    } else if (item.is_number_integer()) {
      out.push_back(item.get<int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The entry's name and the reason go to the log, since the returned error has the same code for
// each cause.
base::Error corrupt(const std::string& name, std::string_view why) {
  base::log_line("QwenOnDeviceASR: ", "weight header entry \"" + name + "\": " + std::string(why));
  return asrError(AsrError::kCorruptWeights);
}

// Element count times element size, or nullopt on overflow.
std::optional<int64_t> expectedBytes(const std::vector<int64_t>& shape, int64_t elementBytes) {
  int64_t total = elementBytes;
  for (int64_t dim : shape) {
    // Dividing the limit keeps the test itself from overflowing, and a zero dimension must skip it
    // to avoid division by zero. The caller has already refused negative dimensions.
    if (dim != 0 && total > std::numeric_limits<int64_t>::max() / dim) return std::nullopt;
    total *= dim;
  }
  return total;
}

}  // namespace

int64_t dtypeBytes(std::string_view dtype) {
  for (const DtypeSize& entry : kDtypeSizes) {
    if (entry.name == dtype) return entry.bytes;
  }
  return 0;
}

base::Result<TensorTable> parseSafetensorsHeader(std::string_view headerJson, int64_t dataLength) {
  auto parsed = base::parse_strict_json(headerJson);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& root = parsed->value;
  if (!root.is_object()) return std::unexpected(asrError(AsrError::kHeaderNotObject));

  TensorTable table;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& name = it.key();
    const Json& entry = it.value();
    if (name == "__metadata__" || !entry.is_object()) continue;
    auto dtype = entry.find("dtype");
    auto shapeIt = entry.find("shape");
    auto offsetsIt = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string() || shapeIt == entry.end() ||
        offsetsIt == entry.end()) {
      continue;
    }
    auto shape = integerList(*shapeIt);
    auto offsets = integerList(*offsetsIt);
    if (!shape || !offsets || offsets->size() != 2) continue;

    for (int64_t dim : *shape) {
      if (dim < 0) return std::unexpected(corrupt(name, "negative or oversized dimension"));
    }
    const int64_t begin = (*offsets)[0];
    const int64_t end = (*offsets)[1];
    // An end that integerList turned into -1 is caught here as well: begin is at least 0 when the
    // second test runs, so end < begin holds.
    if (begin < 0 || end < begin) {
      return std::unexpected(corrupt(name, "data_offsets negative or reversed"));
    }
    if (end > dataLength) {
      return std::unexpected(corrupt(name, "data_offsets past the end of the file"));
    }
    // The checks above leave 0 <= begin <= end <= dataLength, so the subtraction cannot overflow.
    // The shape is moved out here, which is why the size check below reads slice.shape.
    TensorSlice slice{begin, std::move(*shape), dtype->get<std::string>(), end - begin};
    // An unknown dtype has size 0 and skips this check, yet its entry is kept. F16 with shape [2,
    // 3] must span 2 * 2 * 3 = 12 bytes; an empty shape counts as one element, so F32 then needs
    // 4.
    if (int64_t elementBytes = dtypeBytes(slice.dtype); elementBytes > 0) {
      auto expected = expectedBytes(slice.shape, elementBytes);
      if (!expected || *expected != slice.length) {
        return std::unexpected(corrupt(name, "byte count does not match shape and dtype"));
      }
    }
    table.insert_or_assign(name, std::move(slice));
  }
  return table;
}

}  // namespace engine
