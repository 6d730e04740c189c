/*
 * Keeps one sample queue per source; push appends to it and mix adds its front into the output,
 * both under one lock. A source switches between gathering and playing, and must be added before
 * its pushes count.
 */
#include "tools/loopback_capture/stream_mixer.h"

#include <algorithm>
#include <cmath>

namespace loopback {

void StreamMixer::addSource(uint32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  sources_.try_emplace(id);
}

void StreamMixer::removeSource(uint32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  sources_.erase(id);
}

size_t StreamMixer::sourceCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sources_.size();
}

void StreamMixer::push(uint32_t id, const float* samples, size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  it->second.mixedSincePush = 0;
  std::deque<float>& fifo = it->second.fifo;
  for (size_t i = 0; i < count; ++i) fifo.push_back(std::isfinite(samples[i]) ? samples[i] : 0.0f);
  // An overflowing queue is cut to the priming amount, not to the limit: 16001 samples become the
  // newest 1600, which brings the delay back to 100 ms.
  if (fifo.size() > kMaxBacklogSamples) {
    // The output fell behind (or the source runs fast): keep the newest audio.
    fifo.erase(fifo.begin(),
               fifo.begin() + static_cast<std::ptrdiff_t>(fifo.size() - kPrimeSamples));
  }
}

void StreamMixer::mix(float* out, size_t count) {
  std::fill(out, out + count, 0.0f);
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [id, source] : sources_) {
    // Lets a short sound out: with 800 samples queued and mixes of 320, five mixes bring the
    // counter to 1600 and the sixth starts playing.
    const bool stale = !source.fifo.empty() && source.mixedSincePush >= kPrimeSamples;
    if (!source.primed && (source.fifo.size() >= kPrimeSamples || stale)) source.primed = true;
    source.mixedSincePush += count;
    if (!source.primed) continue;
    size_t take = std::min(count, source.fifo.size());
    for (size_t i = 0; i < take; ++i) out[i] += source.fifo[i];
    source.fifo.erase(source.fifo.begin(), source.fifo.begin() + static_cast<std::ptrdiff_t>(take));
    if (take < count) source.primed = false;  // ran dry: gather again before playing on
  }
}

}  // namespace loopback
