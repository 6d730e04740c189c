/*
 * Picks one of two kernels from the shape of the product, fills its binding slots and dispatches
 * enough threadgroups to cover the output. Both kernels share the same slots and record, so only
 * the pipeline and the dispatch size differ. The dispatch comes last, after each bind that can
 * fail.
 */
#include "engine/model/quantized_product.h"

namespace engine {
namespace {

namespace compute = platform::compute;
using compute::Size3;

// The vector kernel reads a row in steps of this many values.
constexpr uint32_t kGemvWidth4Bit = 512;
constexpr uint32_t kGemvWidthOther = 256;
constexpr uint32_t kGemvColumns = 8;  // output values per vector threadgroup
constexpr Size3 kGemvThreads{32, 2, 1};
constexpr uint32_t kMatmulTile = 32;
constexpr Size3 kMatmulThreads{32, 4, 1};

// Rounds up so a partial last tile gets a threadgroup: ceilDiv(33, 32) is 2. The sum a + b - 1
// must fit in 32 bits.
constexpr uint32_t ceilDiv(uint32_t a, uint32_t b) {
  return (a + b - 1) / b;
}

}  // namespace

base::Result<compute::KernelId> encodeQuantizedProduct(compute::ComputeEncoder& encoder,
                                                       const EnginePipelines& pipelines,
                                                       const BufferPtr& zeroBias,
                                                       const QuantizedProduct& product,
                                                       const TensorBinder& bind) {
  namespace b = compute::product_binding;
  const QuantizedProduct& p = product;
  const uint32_t gemvWidth = p.bits == 4 ? kGemvWidth4Bit : kGemvWidthOther;
  // A single row of 768 values takes the tiled kernel at 4 bits (768 % 512 is 256) but the vector
  // kernel at 8 bits (768 % 256 is 0).
  const bool vector = p.vectorAllowed && p.rows == 1 && p.k % gemvWidth == 0;
  const Pipeline& pipeline = vector ? pipelines.pQuantGemv : pipelines.pQuantMatMul;
  encoder.set_pipeline(pipeline);
  encoder.set_buffer(p.in, p.inOffset, b::kIn);
  for (auto [part, index] : {std::pair{".weight", b::kWeight}, std::pair{".scales", b::kScales},
                             std::pair{".biases", b::kBiases}}) {
    if (auto ok = bind(p.matrix + part, index); !ok) return std::unexpected(ok.error());
  }
  if (p.bias) {
    if (auto ok = bind(p.matrix + ".bias", b::kBias); !ok) return std::unexpected(ok.error());
  } else {
    encoder.set_buffer(zeroBias, 0, b::kBias);
  }
  encoder.set_buffer(p.out, p.outOffset, b::kOut);
  // The values are positional, so their order must follow the fields of ProductRecord.
  const compute::ProductRecord record{
      p.k, p.n, p.rows, p.bits, p.groupSize, p.bias ? 1u : 0u, uint32_t(p.mode)};
  encoder.set_value(record, b::kRecord);
  if (vector) {
    encoder.dispatch_threadgroups({ceilDiv(p.n, kGemvColumns), 1, 1}, kGemvThreads);
  } else {
    // For n = 100 and 33 rows this is 4 x 2 threadgroups.
    encoder.dispatch_threadgroups({ceilDiv(p.n, kMatmulTile), ceilDiv(p.rows, kMatmulTile), 1},
                                  kMatmulThreads);
  }
  return pipeline.kernel();
}

}  // namespace engine
