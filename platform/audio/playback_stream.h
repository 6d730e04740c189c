// A playback stream of 32-bit float frames on a sink. play() replaces whatever is still queued
// (the server's buffer is flushed first) and returns at once; the samples are fed to the server
// from its event thread as it asks for them.
// Thread-safe: every function from any thread but the connection's event thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/audio/pulse_connection.h"

struct pa_stream;

namespace platform::audio {

struct PlaybackOptions {
  std::string sink;     // empty: the server's default sink
  SampleFormat format;  // of the samples given to play()
  std::string stream_name = "playback";
  std::map<std::string, std::string> properties;
};

class PlaybackStream {
 public:
  static base::Result<std::unique_ptr<PlaybackStream>> open(PulseConnection& connection,
                                                            const PlaybackOptions& options);
  ~PlaybackStream();
  PlaybackStream(const PlaybackStream&) = delete;
  PlaybackStream& operator=(const PlaybackStream&) = delete;

  // Cuts off what is playing and starts `samples` (interleaved). Fails when the stream has
  // ended (the server went away).
  base::Result<void> play(std::vector<float> samples);
  // Cuts off what is playing.
  void stop();
  // True while samples of the last play() are still waiting to be handed to the server.
  bool busy();
  uint32_t serverIndex() const { return index_; }

 private:
  PlaybackStream(PulseConnection& connection) : connection_(connection) {}
  static void onWrite(pa_stream* stream, size_t nbytes, void* userdata);
  static void onState(pa_stream* stream, void* userdata);
  void feedLocked(size_t writable);

  PulseConnection& connection_;
  pa_stream* stream_ = nullptr;
  uint32_t index_ = 0;
  std::vector<float> pending_;  // guarded by the loop lock
  size_t pending_offset_ = 0;   // guarded by the loop lock
};

}  // namespace platform::audio
