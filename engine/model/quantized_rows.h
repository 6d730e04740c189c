// Dequantisation of single rows of a quantised matrix on the CPU (the GPU kernels read the
// same layouts). A matrix "<name>" is "<name>.weight" (packed values, row after row),
// "<name>.scales" and "<name>.biases" (fp16, one per group of a row); value = scale * q + bias.
// Packing: 4 bits, 8 values per little-endian 32-bit word; 8 bits, a byte per value; 6 bits,
// 24 bytes per 32 values (low nibbles, then the high bit pairs of the even and the odd values).
// Thread-safe: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/model/model_constants.h"
#include "engine/model/tensor_table.h"

namespace engine {

// Bytes of one packed row of `columns` values; bit widths other than 4 and 6 count as 8.
int64_t packedRowBytes(uint32_t bits, int64_t columns);

// Unpacks value `index` of a packed row.
uint32_t unpackValue(const uint8_t* packedRow, uint32_t bits, int64_t index);

// Dequantises row `row` of the matrix `name` in the mapped data at `base` into `out`
// (`columns` floats, `columns` / `groupSize` groups).
// Fails: kMissingTensor when a part is missing; kBadModelFolder when the row or its groups lie
// outside the tensors, or the group size does not divide the columns.
base::Result<void> dequantizeRow(const uint8_t* base, const TensorTable& tensors,
                                 const std::string& name, uint32_t bits, uint32_t groupSize,
                                 int64_t columns, int64_t row, std::span<float> out);

// The kExtraHangulIds rows of "model.embed_tokens", `decDim` floats each, row k for the k-th
// id, found through `embedRowMap` (the id itself when outside the map). Empty when any of the
// three tensors is missing. Fails as dequantizeRow.
base::Result<std::vector<float>> dequantizeExtraHangulRows(const uint8_t* basePtr,
                                                           const TensorTable& tensors,
                                                           uint32_t bits, uint32_t groupSize,
                                                           int64_t decDim,
                                                           std::span<const int32_t> embedRowMap);

}  // namespace engine
