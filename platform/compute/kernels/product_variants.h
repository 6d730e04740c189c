// Faster variants of the quantised product, chosen by vector tier (see kernel_table.h).
// Internal to the compute layer.
#pragma once

#include <cstddef>

#include "platform/compute/kernels/kernel_table.h"

namespace platform::compute::kernels {

// AVX2 + FMA + F16C: vector dequantisation (4 and 8 bits) and float32 dot products.
void product_avx2(KernelPlan& plan, size_t begin, size_t end);

}  // namespace platform::compute::kernels
