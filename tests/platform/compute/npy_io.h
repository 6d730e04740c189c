// Minimal NumPy ".npy" files (version 1.0, C order) for handing arrays to the numpy references.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace compute_test {

struct NpyArray {
  std::string dtype;           // "<f2", "<f4", "<f8", "<i4", "|u1", "|i1"
  std::vector<int64_t> shape;  // empty: a scalar
  std::vector<uint8_t> bytes;  // the raw little-endian elements

  size_t element_size() const;
  size_t count() const;
};

base::Result<void> write_npy(const std::string& path, const NpyArray& array);
// Fails when the file is not a version 1-3 C-order array of one of the dtypes above.
base::Result<NpyArray> read_npy(const std::string& path);

}  // namespace compute_test
