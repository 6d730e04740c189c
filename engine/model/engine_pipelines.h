// The engine's 20 compute pipelines, one per kernel, in the order of the kernel list.
// Thread-safe once made (pipelines are immutable).
#pragma once

#include "base/error.h"
#include "platform/compute/kernel_library.h"

namespace engine {

using platform::compute::Pipeline;

struct EnginePipelines {
  Pipeline pConv2d, pConvFlatten, pAddPosStrip, pAddPosStrip896, pLayerNorm1024, pLayerNorm896;
  Pipeline pRmsNorm2048, pRmsNorm1024, pQuantGemv, pQuantMatMul, pEncoderSDPA, pEncoderSDPA896;
  Pipeline pFusedQKVNormRoPE, pFusedQKVNormRoPEKV8, pDecoderSDPA, pDecoderSDPAKV8, pFusedSwiGLU;
  Pipeline pBuildEmbeds, pBuildEmbeds1024, pArgmaxRepPenalty;
};

// Makes the pipelines in order from `library`. Fails: kMissingKernel (-3, "커널 누락: " + name,
// domain "QwenOnDeviceASR") for the first kernel the library lacks; other errors of the
// library as they are.
base::Result<EnginePipelines> makeEnginePipelines(const platform::compute::KernelLibrary& library);

}  // namespace engine
