// One weight file's tensor table: where each tensor lies in the data section.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace engine {

struct TensorSlice {
  int64_t offset = 0;          // first byte, counted from the start of the data section
  std::vector<int64_t> shape;  // the header's "shape"
  std::string dtype;           // the header's "dtype", kept as read
  int64_t length = 0;          // bytes, end offset minus `offset` (checked against the file)
};

using TensorTable = std::map<std::string, TensorSlice>;

// First shape dimension, or 0 for a missing tensor or an empty shape.
int64_t firstDimension(const TensorTable& tensors, const std::string& name);

}  // namespace engine
