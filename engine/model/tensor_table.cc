/*
 * Looks up a tensor's leading dimension without adding an entry for a missing name.
 */
#include "engine/model/tensor_table.h"

namespace engine {

int64_t firstDimension(const TensorTable& tensors, const std::string& name) {
  auto it = tensors.find(name);
  if (it == tensors.end() || it->second.shape.empty()) return 0;
  return it->second.shape.front();
}

}  // namespace engine
