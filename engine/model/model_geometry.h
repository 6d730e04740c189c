// The two model sizes and how a weight file tells them apart. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/model/tensor_table.h"

namespace engine {

struct ModelGeometry {
  bool is06B = false;
  int64_t encDim = 0;
  int64_t encLayers = 0;
  int64_t encHeads = 0;
  int64_t encFfn = 0;
  int64_t decDim = 0;
  int64_t decFfn = 0;
  std::string_view name;  // as the load line writes it: "1.7B" or "0.6B"
};

inline constexpr ModelGeometry kGeometry17B{false, 1024, 24, 16, 4096, 2048, 6144, "1.7B"};
inline constexpr ModelGeometry kGeometry06B{true, 896, 18, 14, 3584, 1024, 3072, "0.6B"};

// The small model when "model.norm.weight" has a non-empty shape whose first dimension is
// 1024; any other shape, or no such tensor, means the large one.
const ModelGeometry& geometryFor(const TensorTable& tensors);

}  // namespace engine
