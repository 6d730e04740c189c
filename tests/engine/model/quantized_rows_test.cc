/*
 * Checks how embedding rows packed in 4, 6 or 8 bits, with a scale and bias per group, become
 * floats again. The main test runs the whole path on a generated folder: align the file, map it,
 * find the table row of each id, dequantise the extra rows and compare them with the values the
 * generator reported. The others use small hand-made tables and bit blocks for absent parts,
 * out-of-range rows and groups, and the six-bit layout.
 */
#include "engine/model/quantized_rows.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/embed_row_map.h"
#include "engine/model/npy_int32.h"
#include "engine/model/page_aligned_safetensors.h"
#include "engine/model/weight_mapping.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine {
namespace {

// Both sides compute scale * q + bias in single precision from the same fp16 values.
constexpr float kTolerance = 1e-6f;

// The fields are strings because they go straight to the generator as arguments; the bit and group
// sizes are parsed again for the call under test.
struct DequantCase {
  std::string size;
  std::string embedBits;
  std::string groupSize;
  std::string compactEmbed;  // "0": full table
  std::string embedIdsIn;
};

std::string describe(const DequantCase& c) {
  return c.size + " embed_bits=" + c.embedBits + " group=" + c.groupSize +
         " compact=" + c.compactEmbed + " ids_in=" + c.embedIdsIn;
}

// The extra Hangul rows dequantised from a generated folder match the generator's numpy values.
TEST(DequantizeExtraHangulRows, MatchesTheNumpyReferenceForEveryLayout) {
  const DequantCase cases[] = {
      {"0.6B", "4", "32", "0", "tensor"},     {"0.6B", "6", "32", "0", "tensor"},
      {"0.6B", "8", "64", "0", "tensor"},     {"1.7B", "4", "64", "0", "tensor"},
      {"1.7B", "4", "32", "60000", "tensor"}, {"1.7B", "6", "32", "130000", "npy"},
  };
  for (const DequantCase& c : cases) {
    SCOPED_TRACE(describe(c));
    test_support::ScratchFolder folder("dequant");
    auto made = test_support::makeModelFolder(
        {"--out", folder.path(), "--size", c.size, "--embed-bits", c.embedBits, "--group-size",
         c.groupSize, "--compact-embed", c.compactEmbed, "--embed-ids-in", c.embedIdsIn,
         "--random-layers", ""});
    ASSERT_TRUE(made) << made.error().describe();
    auto prepared = preparePageAlignedSafetensors(folder.file("model.safetensors"));
    ASSERT_TRUE(prepared) << prepared.error().describe();
    auto mapping = WeightMapping::map(folder.file("model.safetensors"), prepared->dataStart,
                                      prepared->tensors);
    ASSERT_TRUE(mapping) << mapping.error().describe();

    // Stays empty for a full table. A compact table needs the list of ids it holds, which the case
    // places either in a tensor or in embed_ids.npy.
    std::optional<std::vector<int32_t>> ids;
    if (c.compactEmbed != "0" && c.embedIdsIn == "npy") {
      auto loaded = loadNpyInt32(folder.file("embed_ids.npy"));
      ASSERT_TRUE(loaded);
      ids = *loaded;
    } else if (c.compactEmbed != "0") {
      const TensorSlice& slice = prepared->tensors.at("model.embed_ids");
      ids.emplace(slice.shape.at(0));
      // Slice offsets count from mapping->data(). Copying gives the four-byte ids aligned int32_t
      // storage whatever the offset is.
      std::memcpy(ids->data(), mapping->data() + slice.offset, ids->size() * 4);
    }
    const int64_t tableRows = firstDimension(prepared->tensors, "model.embed_tokens.weight");
    auto map = ids ? buildEmbedRowMap(std::span<const int32_t>(*ids), tableRows)
                   : buildEmbedRowMap(std::nullopt, tableRows);
    ASSERT_TRUE(map) << map.error().describe();

    const int64_t decDim = c.size == "0.6B" ? 1024 : 2048;
    auto rows =
        dequantizeExtraHangulRows(mapping->data(), prepared->tensors, std::stoul(c.embedBits),
                                  std::stoul(c.groupSize), decDim, map->rowOfId);
    ASSERT_TRUE(rows) << rows.error().describe();
    const auto& expected = made->at("extra_hangul_rows");
    ASSERT_EQ(rows->size(), expected.size() * decDim);
    int mismatches = 0;
    for (size_t k = 0; k < expected.size(); ++k) {
      for (int64_t i = 0; i < decDim; ++i) {
        const float want = expected[k][i].get<float>();
        // The increment runs only for a value out of tolerance: the first five are printed and the
        // rest just counted, so a wholly wrong table does not flood the log.
        if (std::fabs((*rows)[k * decDim + i] - want) > kTolerance && mismatches++ < 5) {
          ADD_FAILURE() << "row " << k << " column " << i << ": " << (*rows)[k * decDim + i]
                        << " vs " << want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(DequantizeExtraHangulRows, MissingTablePartGivesNoRows) {
  for (const char* missing : {".weight", ".scales", ".biases"}) {
    TensorTable tensors;
    for (const char* part : {".weight", ".scales", ".biases"}) {
      if (std::string(part) != missing) {
        tensors[std::string("model.embed_tokens") + part] = TensorSlice{0, {1}, "U32", 4};
      }
    }
    std::vector<int32_t> map(kVocabSize, 0);
    // A read through the null base would crash, so the answer has to come from the tensor names
    // alone. A partial table is a success with no rows, not an error.
    auto rows = dequantizeExtraHangulRows(nullptr, tensors, 4, 32, 1024, map);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty()) << missing;
  }
}

TEST(DequantizeRow, RowsAndGroupsOutsideTheTensorsAreRefused) {
  constexpr int64_t kColumns = 64;
  constexpr uint32_t kGroup = 32;
  std::vector<uint8_t> bytes(4096, 0);
  TensorTable tensors;
  // Two rows of 4-bit values (32 bytes each), two groups a row.
  tensors["m.weight"] = TensorSlice{0, {2, 8}, "U32", 64};
  // Two rows of two 2-byte values take 8 bytes, so scales fill bytes 64 to 71, right behind the
  // weights, and biases start at 72.
  tensors["m.scales"] = TensorSlice{64, {2, 2}, "F16", 8};
  tensors["m.biases"] = TensorSlice{72, {2, 2}, "F16", 8};
  std::vector<float> out(kColumns);
  struct Case {
    int64_t row;
    uint32_t group;
    bool ok;
  };
  // Rows 2 and -1 lie outside the table, 48 does not divide the 64 columns and 0 cannot be a
  // divisor. Group 16 would need four scales a row where the tensor has two; for row 1 those would
  // be entries 4 to 7 of only four.
  const Case cases[] = {{0, kGroup, true},   {1, kGroup, true}, {2, kGroup, false},
                        {-1, kGroup, false}, {0, 48, false},    {0, 0, false},
                        {1, 16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row) + " group " + std::to_string(c.group));
    auto done = dequantizeRow(bytes.data(), tensors, "m", 4, c.group, kColumns, c.row, out);
    EXPECT_EQ(done.has_value(), c.ok);
    if (!done) {
      EXPECT_EQ(done.error().code, -15);
    }
  }
  auto missing = dequantizeRow(bytes.data(), tensors, "other", 4, kGroup, kColumns, 0, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Missing tensor in safetensors: other.weight");
}

TEST(UnpackValue, SixBitLayoutPlacesEveryValue) {
  // Each value alone at its maximum: only its own nibble and bit pair may be set.
  for (int v = 0; v < 32; ++v) {
    // 32 values of 6 bits fill 24 bytes: low nibbles in bytes 0 to 15, then the two high bits, in
    // bytes 16 to 19 for even positions and 20 to 23 for odd ones. For v = 13 the nibble is the
    // upper half of byte 6 and the pair is 0x30 in byte 20 + 1 = 21.
    uint8_t block[24] = {};
    block[v / 2] |= static_cast<uint8_t>(0xF << (4 * (v % 2)));
    const int highByte = (v % 2 == 0 ? 16 : 20) + v / 8;
    block[highByte] |= static_cast<uint8_t>(0x3 << (2 * ((v % 8) / 2)));
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(unpackValue(block, 6, i), i == v ? 63u : 0u) << "set " << v << " read " << i;
    }
  }
}

}  // namespace
}  // namespace engine
