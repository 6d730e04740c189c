// Checks shared by the weight file harnesses.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "engine/model/tensor_table.h"

namespace fuzz {

// Every slice lies inside a data section of `data_length` bytes, has no negative dimension, and
// a slice of a known element type spans exactly its shape's elements.
void check_tensor_table(const engine::TensorTable& table, int64_t data_length);

// The error is one of those the weight readers name: a JSON syntax error, a header that is not
// an object, a corrupt file, or (files only) no access.
void check_weight_error(const base::Error& error);

// The 64-bit little-endian number at the start of `bytes` (at least 8 of them).
uint64_t read_le64(std::string_view bytes);

}  // namespace fuzz
