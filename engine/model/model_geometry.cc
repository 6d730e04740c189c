/*
 * Picks one of two compile-time constants from a single tensor's shape, so the returned reference
 * stays valid throughout.
 */
#include "engine/model/model_geometry.h"

namespace engine {

const ModelGeometry& geometryFor(const TensorTable& tensors) {
  return firstDimension(tensors, "model.norm.weight") == kGeometry06B.decDim ? kGeometry06B
                                                                             : kGeometry17B;
}

}  // namespace engine
