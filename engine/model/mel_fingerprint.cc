/*
 * Hashes the raw bytes of the floats, so samples that compare equal, such as 0.0 and -0.0, hash
 * differently.
 */
#include "engine/model/mel_fingerprint.h"

#include "engine/model/encoder_caches.h"

namespace engine {

uint64_t sampleFingerprintHash(std::span<const float> samples) {
  return fnv1a64(
      std::as_bytes(samples).size() == 0
          ? std::span<const uint8_t>()
          : std::span(reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()));
}

}  // namespace engine
