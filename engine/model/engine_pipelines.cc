/*
 * Builds one pipeline for each name in the kernel list and hands them over as a struct, stopping
 * at the first failure.
 */
#include "engine/model/engine_pipelines.h"

#include <vector>

#include "engine/model/asr_errors.h"
#include "platform/compute/compute_error.h"
#include "platform/compute/kernel_ids.h"

namespace engine {

base::Result<EnginePipelines> makeEnginePipelines(const platform::compute::KernelLibrary& library) {
  std::vector<Pipeline> made;
  made.reserve(platform::compute::kKernelCount);
  for (std::string_view name : platform::compute::kKernelNames) {
    auto pipeline = library.make_pipeline(name);
    if (!pipeline) {
      if (pipeline.error().code ==
          static_cast<int>(platform::compute::ComputeError::kMissingKernel)) {
        return std::unexpected(asrError(AsrError::kMissingKernel, name));
      }
      return std::unexpected(pipeline.error());
    }
    made.push_back(*pipeline);
  }
  const auto& p = made;
  // Filled by position: the members all share one type, so a kernel list in a different order
  // would still compile and put pipelines under the wrong names.
  return EnginePipelines{p[0],  p[1],  p[2],  p[3],  p[4],  p[5],  p[6],  p[7],  p[8],  p[9],
                         p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19]};
}

}  // namespace engine
