// The forced aligner's folder facts: sizes read from its tensor table, settings read from its
// "omega_config.json", the check that the kernels and work buffers can serve those sizes, the
// tensors its passes bind, its errors and its load line. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/model/tensor_table.h"

namespace engine {

inline constexpr std::string_view kAlignerErrorDomain = "QwenForcedAligner";

enum class AlignerError : int {
  kNoWeights = -1,        // "model.safetensors" missing from the folder
  kOpenFailed = -2,       // the weight file cannot be opened
  kPageAlignment = -3,    // data length not a positive multiple of 16384
  kMmapFailed = -4,       //
  kBufferWrap = -5,       // the buffer over the mapping cannot be made
  kUnsupportedSize = -6,  // detail: which width or count the kernels cannot serve
  kBadTensor = -7,        // detail: a tensor the passes bind is missing or of another size
};
base::Error alignerError(AlignerError code, std::string_view detail = {});

struct AlignerSizes {
  int64_t encLayers = 24, encDim = 1024, encFfn = 4096, encHeads = 16;
  uint32_t encBits = 8, encGroupSize = 64;
  int64_t decLayers = 28, decDim = 1024, decFfn = 3072;
  uint32_t decBits = 4, decGroupSize = 64;
  int64_t classes = 5000;
};

// Layer counts from consecutive tensor names (each at least 1), widths from shapes, with the
// fallbacks for absent tensors. Settings keep their defaults.
AlignerSizes alignerSizesFromTensors(const TensorTable& tensors);

// Applies the settings of `json` ("encoder_bits"/"enc_bits", "encoder_group_size"/
// "enc_group_size", "bits"/"dec_bits", "group_size"/"dec_group_size", "dec_ffn"); a key that
// is not a non-negative integer in range (or a zero group size or width) gives way to the next
// key. Text that is not JSON or not an object leaves every default.
void applyAlignerConfig(std::string_view json, AlignerSizes& sizes);

// Fails with kUnsupportedSize when a width, count or quantisation that `sizes` names cannot
// run on the kernels and fixed work buffers (encoder 1024 or 896 wide, decoder 1024 wide with
// at most 28 layers, at most 5000 classes, ...).
base::Result<void> checkAlignerSizes(const AlignerSizes& sizes);

// Fails with kBadTensor naming the first tensor the passes bind that `tensors` lacks or whose
// byte length differs from what the sizes give (the embedding table may hold more rows).
base::Result<void> checkAlignerTensors(const TensorTable& tensors, const AlignerSizes& sizes);

// "Loaded ForcedAligner (<folder>: enc=<L>L×<W> <b>bit/G<g>, dec=<L>L×<W> <b>bit/G<g>) into
// Metal GPU in <ms> ms"
std::string formatAlignerLoadLine(std::string_view folderName, const AlignerSizes& sizes,
                                  double elapsedMs);

}  // namespace engine
