// Valley split of long utterances.
#include <vector>

#include "engine/viza/audio_dsp.h"
#include "engine/viza/pexa.h"
#include "engine/viza/pexa_internal.h"

namespace AudioDSP {

int64_t findValleySplitSample(std::span<const float> samples, double minSec, double maxSec,
                              int sr) {
  const auto n = static_cast<int64_t>(samples.size());
  if (n <= 0 || sr <= 0) return n;
  const auto rate = static_cast<uint64_t>(sr);
  // Decide before allocating: most calls have no room for a search.
  const pexa::ValleyBounds bounds = pexa::valleyBounds(n, rate, minSec, maxSec);
  if (!bounds.searchable) return n;
  std::vector<float> scratch(static_cast<size_t>(bounds.length()));
  return zelo_pexa_find_valley_split_f32(samples.data(), n, scratch.data(),
                                         static_cast<int64_t>(scratch.size()), rate, minSec,
                                         maxSec);
}

}  // namespace AudioDSP
