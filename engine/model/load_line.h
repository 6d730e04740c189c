// The one diagnostic line an engine writes once it has loaded. Thread-safe: pure function.
#pragma once

#include <string>

#include "engine/model/model_geometry.h"
#include "engine/model/omega_config.h"

namespace engine {

struct LoadLineFacts {
  ModelGeometry geometry;
  QuantSettings quant;
  size_t embeddedIdCount = 0;  // 0: a full embedding table ("full")
  int singleByteCount = 0;     // one-byte tokens the text encoder may produce
  bool useInt8KV = false;
};

// "QwenOnDeviceASR: arch=0.6B enc=18L×896 (8b/G64) dec=28L×1024 (attn=4b mlp=4b head=4b
// emb=4b) compactEmbed=full singleByteBPE=256/256 kv=fp16"
std::string formatLoadLine(const LoadLineFacts& facts);

}  // namespace engine
