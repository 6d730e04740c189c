// Plays audio from the session's ring on the default output, privately: its stream is marked
// so that system-audio capture leaves it out, and a replayed line is never transcribed twice.
// Thread-safe: replay and stop are serialised by the replayer's lock.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace platform::audio {
class PulseConnection;
class PlaybackStream;
}  // namespace platform::audio

namespace viza {

class PrivateAudioReplayer {
 public:
  static constexpr unsigned kSampleRate = 16000;

  PrivateAudioReplayer();
  ~PrivateAudioReplayer();
  PrivateAudioReplayer(const PrivateAudioReplayer&) = delete;
  PrivateAudioReplayer& operator=(const PrivateAudioReplayer&) = delete;

  // Cuts off a replay still playing and plays `samples` (16 kHz mono). False for an empty list
  // or when the output cannot be started (logged as "PrivateAudioReplayer start failed: ...").
  bool replay(const std::vector<float>& samples);
  // Stops the player and closes the output; a later replay opens it again.
  void stop();
  // True while samples of the last replay are still being handed to the output.
  bool busy();

 private:
  bool setupLocked();

  std::mutex lock_;
  std::unique_ptr<platform::audio::PulseConnection> engine_;  // guarded by lock_
  std::unique_ptr<platform::audio::PlaybackStream> player_;   // guarded by lock_
};

}  // namespace viza
