/*
 * Condenses the facts of a loaded model into one line of text; the decoder's layer count is a
 * shared constant, the rest comes from the caller.
 */
#include "engine/model/load_line.h"

#include <fmt/format.h>

#include "engine/model/model_constants.h"

namespace engine {

std::string formatLoadLine(const LoadLineFacts& f) {
  // Zero means no compact table, so it prints as a word, not a number.
  const std::string compact =
      f.embeddedIdCount == 0 ? std::string("full") : std::to_string(f.embeddedIdCount);
  return fmt::format(
      "QwenOnDeviceASR: arch={} enc={}L×{} ({}b/G{}) dec={}L×{} (attn={}b mlp={}b head={}b "
      "emb={}b) compactEmbed={} singleByteBPE={}/256 kv={}",
      f.geometry.name, f.geometry.encLayers, f.geometry.encDim, f.quant.encBits,
      f.quant.encGroupSize, kDecoderLayers, f.geometry.decDim, f.quant.decAttnBits,
      f.quant.decMlpBits, f.quant.decHeadBits, f.quant.decEmbedBits, compact, f.singleByteCount,
      f.useInt8KV ? "int8" : "fp16");
}

}  // namespace engine
