// One quantised matrix product on a compute encoder: out (rows x n) = in (rows x k) x weight^T,
// weight n rows of k values stored as "<matrix>.weight", ".scales", ".biases" and, with a bias,
// ".bias". A single row whose width suits the vector kernel takes it; everything else takes the
// tiled kernel. Shared by the audio encoder, the decoder and the aligner, which differ only in
// the weight file they bind from.
// Not thread-safe: the caller owns the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "engine/model/engine_buffers.h"
#include "engine/model/engine_pipelines.h"
#include "platform/compute/command_queue.h"
#include "platform/compute/kernel_ids.h"

namespace engine {

struct QuantizedProduct {
  std::string matrix;  // tensor name without its part suffix
  BufferPtr in;
  size_t inOffset = 0;
  BufferPtr out;
  size_t outOffset = 0;
  uint32_t k = 0;     // input width
  uint32_t n = 0;     // output width
  uint32_t rows = 0;  // input rows
  uint32_t bits = 0;
  uint32_t groupSize = 0;
  bool bias = false;  // without one the zero buffer stands in and the kernel skips it
  platform::compute::ProductMode mode = platform::compute::ProductMode::kStore;
  bool vectorAllowed = true;  // false keeps a single row on the tiled kernel
};

// Binds the named tensor of a weight file at `index` of the encoder being written.
using TensorBinder = std::function<base::Result<void>(const std::string& name, uint32_t index)>;

// Encodes the pipeline, bindings, record and dispatch of `product`. Returns the kernel it
// dispatched. Fails with the binder's error at the first tensor it cannot bind; nothing is
// dispatched then and the encoder must not be committed.
base::Result<platform::compute::KernelId> encodeQuantizedProduct(
    platform::compute::ComputeEncoder& encoder, const EnginePipelines& pipelines,
    const BufferPtr& zeroBias, const QuantizedProduct& product, const TensorBinder& bind);

}  // namespace engine
