/*
 * Turns packed rows back into floats by locating the row and its groups in the mapped tensors,
 * then unpacking value by value. dequantizeRow checks its bounds before it reads, relying on
 * packedRowBytes for the row stride and unpackValue for the bit layout, so those two must agree.
 * dequantizeExtraHangulRows repeats this for a fixed list of ids and gathers the rows in one
 * block.
 */
#include "engine/model/quantized_rows.h"

#include <cstring>
#include <string>

#include "engine/model/asr_errors.h"

namespace engine {
namespace {

constexpr int64_t kSixBitBlockValues = 32;
constexpr int64_t kSixBitBlockBytes = 24;
constexpr int kLowNibbleBytes = 16;
constexpr int kEvenHighBitsByte = 16;
constexpr int kOddHighBitsByte = 20;
constexpr int64_t kHalfBytes = 2;

// memcpy avoids an unaligned or wrongly typed read from the byte data.
float halfAt(const uint8_t* bytes, int64_t index) {
  _Float16 value;
  std::memcpy(&value, bytes + index * kHalfBytes, sizeof value);
  return static_cast<float>(value);
}

const TensorSlice* findPart(const TensorTable& tensors, const std::string& name) {
  auto it = tensors.find(name);
  return it == tensors.end() ? nullptr : &it->second;
}

}  // namespace

// 64 columns take 32, 48 or 64 bytes at 4, 6 or 8 bits. The divisions round down, so the count
// must be even at 4 bits and a multiple of 32 at 6.
int64_t packedRowBytes(uint32_t bits, int64_t columns) {
  if (bits == 4) return columns / 2;
  if (bits == 6) return columns / kSixBitBlockValues * kSixBitBlockBytes;
  return columns;
}

uint32_t unpackValue(const uint8_t* packedRow, uint32_t bits, int64_t index) {
  if (bits == 4) return (packedRow[index / 2] >> (4 * (index % 2))) & 0xF;
  if (bits == 6) {
    // Index 37 at 6 bits lies in the second block (byte 24 on) with v = 5. Its low nibble is the
    // upper half of block byte 2. Being odd, it takes its high pair from byte 20 + 0, shifted by 2
    // * 2 = 4 bits.
    const uint8_t* block = packedRow + index / kSixBitBlockValues * kSixBitBlockBytes;
    const int v = static_cast<int>(index % kSixBitBlockValues);
    const uint32_t low = (block[v / 2] >> (4 * (v % 2))) & 0xF;
    const int highByte = (v % 2 == 0 ? kEvenHighBitsByte : kOddHighBitsByte) + v / 8;
    const int t = (v % 8) / 2;
    const uint32_t high = (block[highByte] >> (2 * t)) & 0x3;
    static_assert(kLowNibbleBytes == kEvenHighBitsByte);
    return low | (high << 4);
  }
  return packedRow[index];
}

base::Result<void> dequantizeRow(const uint8_t* base, const TensorTable& tensors,
                                 const std::string& name, uint32_t bits, uint32_t groupSize,
                                 int64_t columns, int64_t row, std::span<float> out) {
  const TensorSlice* weight = findPart(tensors, name + ".weight");
  const TensorSlice* scales = findPart(tensors, name + ".scales");
  const TensorSlice* biases = findPart(tensors, name + ".biases");
  if (!weight) return std::unexpected(asrError(AsrError::kMissingTensor, name + ".weight"));
  if (!scales) return std::unexpected(asrError(AsrError::kMissingTensor, name + ".scales"));
  if (!biases) return std::unexpected(asrError(AsrError::kMissingTensor, name + ".biases"));
  // The zero test must come first, because the remainder would otherwise divide by zero. The
  // length of `out` is checked here too, as the loop below writes `columns` floats without a
  // check.
  if (groupSize == 0 || columns % groupSize != 0 || static_cast<int64_t>(out.size()) < columns) {
    return std::unexpected(
        asrError(AsrError::kBadModelFolder, name + ": group size does not divide the row"));
  }
  const int64_t rowBytes = packedRowBytes(bits, columns);
  const int64_t groups = columns / groupSize;
  // Comparing the end of the row, not its start, also refuses a row that is only partly inside. A
  // failure up to here leaves `out` untouched.
  if (row < 0 || (row + 1) * rowBytes > weight->length ||
      (row + 1) * groups * kHalfBytes > scales->length ||
      (row + 1) * groups * kHalfBytes > biases->length) {
    return std::unexpected(asrError(AsrError::kBadModelFolder,
                                    name + ": row " + std::to_string(row) + " outside the table"));
  }
  const uint8_t* packed = base + weight->offset + row * rowBytes;
  const uint8_t* scaleBytes = base + scales->offset;
  const uint8_t* biasBytes = base + biases->offset;
  for (int64_t g = 0; g < groups; ++g) {
    // Scales and biases run on across rows: with 1024 columns and groups of 64 a row has 16
    // groups, so row 3 starts at entry 48.
    const float scale = halfAt(scaleBytes, row * groups + g);
    const float bias = halfAt(biasBytes, row * groups + g);
    for (int64_t c = g * groupSize; c < (g + 1) * groupSize; ++c) {
      out[c] = scale * static_cast<float>(unpackValue(packed, bits, c)) + bias;
    }
  }
  return base::ok();
}

base::Result<std::vector<float>> dequantizeExtraHangulRows(const uint8_t* basePtr,
                                                           const TensorTable& tensors,
                                                           uint32_t bits, uint32_t groupSize,
                                                           int64_t decDim,
                                                           std::span<const int32_t> embedRowMap) {
  static const std::string kTable = "model.embed_tokens";
  // A table without one of its parts is no error here, unlike in dequantizeRow: the result is an
  // empty vector.
  for (const char* part : {".weight", ".scales", ".biases"}) {
    if (!tensors.contains(kTable + part)) return std::vector<float>{};
  }
  std::vector<float> rows(kExtraHangulIds.size() * static_cast<size_t>(decDim));
  for (size_t k = 0; k < kExtraHangulIds.size(); ++k) {
    const int32_t id = kExtraHangulIds[k];
    // A negative row from the map is passed on and refused by dequantizeRow, which ends the whole
    // call without a partial result.
    const int64_t row = static_cast<size_t>(id) < embedRowMap.size() ? embedRowMap[id] : id;
    auto done = dequantizeRow(basePtr, tensors, kTable, bits, groupSize, decDim, row,
                              std::span<float>(rows).subspan(k * decDim, decDim));
    if (!done) return std::unexpected(done.error());
  }
  return rows;
}

}  // namespace engine
