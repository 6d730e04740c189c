/*
 * Checks how geometryFor turns a tensor table into one of two fixed model geometries, deciding by
 * the shape of model.norm.weight.
 */
#include "engine/model/model_geometry.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(ModelGeometry, FinalNormWidthChoosesTheSize) {
  struct Case {
    const char* what;
    std::optional<std::vector<int64_t>> normShape;
    bool is06B;
  };
  // 1024 as the first dimension selects 0.6B, with or without a further dimension. 896 is the 0.6B
  // encoder width, not its decoder width, so it must not match.
  const Case cases[] = {
      {"[1024]", std::vector<int64_t>{1024}, true},
      {"[1024, 1]", std::vector<int64_t>{1024, 1}, true},
      {"[2048]", std::vector<int64_t>{2048}, false},
      {"[896]", std::vector<int64_t>{896}, false},
      {"empty shape", std::vector<int64_t>{}, false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TensorTable tensors;
    // A nullopt shape leaves the table empty, so a lookup that finds no tensor must also end at
    // 1.7B.
    if (c.normShape) tensors["model.norm.weight"] = TensorSlice{0, *c.normShape, "F16", 0};
    const ModelGeometry& g = geometryFor(tensors);
    EXPECT_EQ(g.is06B, c.is06B);
    if (c.is06B) {
      EXPECT_EQ(g.name, "0.6B");
      EXPECT_EQ(
          (std::vector<int64_t>{g.encDim, g.encLayers, g.encHeads, g.encFfn, g.decDim, g.decFfn}),
          (std::vector<int64_t>{896, 18, 14, 3584, 1024, 3072}));
    } else {
      EXPECT_EQ(g.name, "1.7B");
      EXPECT_EQ(
          (std::vector<int64_t>{g.encDim, g.encLayers, g.encHeads, g.encFfn, g.decDim, g.decFfn}),
          (std::vector<int64_t>{1024, 24, 16, 4096, 2048, 6144}));
    }
  }
}

}  // namespace
}  // namespace engine
