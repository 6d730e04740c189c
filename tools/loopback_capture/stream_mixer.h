// Mixes the 16 kHz mono streams of several sink inputs into one output that a clock drives.
// Each source first gathers a little audio (absorbing delivery jitter), then is drained at the
// output's pace; a source that runs dry contributes silence until it has gathered again. A sound
// shorter than the gathering amount still plays once its source has gone quiet as long.
// Thread-safe: sources push from the sound server's thread, the output mixes from its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace loopback {

class StreamMixer {
 public:
  static constexpr size_t kPrimeSamples = 1600;        // 100 ms at 16 kHz
  static constexpr size_t kMaxBacklogSamples = 16000;  // 1 s; older audio is dropped

  void addSource(uint32_t id);
  void removeSource(uint32_t id);
  // Unknown ids are ignored. Non-finite samples become 0.
  void push(uint32_t id, const float* samples, size_t count);
  // Writes `count` samples: the sum of every primed source, 0 where none plays.
  void mix(float* out, size_t count);
  size_t sourceCount() const;

 private:
  struct Source {
    std::deque<float> fifo;
    bool primed = false;
    size_t mixedSincePush = 0;  // output samples made since this source last delivered
  };
  mutable std::mutex lock_;
  std::map<uint32_t, Source> sources_;  // guarded by lock_
};

}  // namespace loopback
