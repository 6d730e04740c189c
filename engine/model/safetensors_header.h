// Parsing and checking of a weight file's JSON header. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "engine/model/tensor_table.h"

namespace engine {

// Bytes of a known element type ("F16", "U32", ...), or 0 for a type we do not know.
int64_t dtypeBytes(std::string_view dtype);

// Builds the table from every header entry that is an object with a string "dtype", an
// integer list "shape" and an integer list "data_offsets" of exactly two entries; other
// entries and "__metadata__" are skipped.
// Fails: JSON syntax errors as the strict reader reports them; kHeaderNotObject when the
// top level is not an object; kCorruptWeights when a kept entry has a negative dimension,
// offsets that are negative, reversed or past `dataLength`, or a byte count that differs
// from its shape times the size of a known dtype.
base::Result<TensorTable> parseSafetensorsHeader(std::string_view headerJson, int64_t dataLength);

}  // namespace engine
