// The content hash that joins the sample count and three samples in the fingerprint of the
// last mel input, so that two different clips of the same length never share mel chunks.
// Thread-safe: pure function.
#pragma once

#include <cstdint>
#include <span>

namespace engine {

// 64-bit FNV-1a over the samples' bytes.
uint64_t sampleFingerprintHash(std::span<const float> samples);

}  // namespace engine
