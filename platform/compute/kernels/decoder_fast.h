// The fast variants of the small kernels around the products: SwiGLU, the embedding lookup,
// the greedy token choice, the q/k norm with rotary embedding and cache write, the encoder's
// position add. Each keeps the contract of its plain twin (same items, same
// bindings, same NaN and infinity rules); where sums run in float32 instead of float64 the
// header of its file says so. Internal to the compute layer.
#pragma once

#include <cstddef>

#include "platform/compute/kernels/kernel_table.h"

namespace platform::compute::kernels {

// The plain twins the fast ones fall back to for shapes they do not cover.
void embeds_generic(KernelPlan& plan, size_t begin, size_t end);
void argmax_generic(KernelPlan& plan, size_t begin, size_t end);

// AVX2 + FMA + F16C.
void swiglu_avx2(KernelPlan& plan, size_t begin, size_t end);
void embeds_avx2(KernelPlan& plan, size_t begin, size_t end);
void argmax_avx2(KernelPlan& plan, size_t begin, size_t end);
void qkv16_avx2(KernelPlan& plan, size_t begin, size_t end);
void qkv8_avx2(KernelPlan& plan, size_t begin, size_t end);
void add_pos_avx2(KernelPlan& plan, size_t begin, size_t end);

// AVX-512 (F, BW, DQ, VL) on top of the above.
void swiglu_avx512(KernelPlan& plan, size_t begin, size_t end);
void argmax_avx512(KernelPlan& plan, size_t begin, size_t end);

}  // namespace platform::compute::kernels
