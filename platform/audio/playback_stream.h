// A playback stream of 32-bit float frames on a sink. play() cuts off whatever still plays (the
// old server stream is closed and a fresh one opened) and returns at once; the server holds up
// to 70 seconds, anything beyond is fed from its event thread as it asks for more.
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

  // Cuts off what is playing and starts `samples` (interleaved). Fails when no stream can be
  // opened (the server went away).
  base::Result<void> play(std::vector<float> samples);
  // Cuts off what is playing.
  void stop();
  // True while samples of the last play() are still waiting to be handed to the server.
  bool busy();
  // The server's index of the current stream (it changes with every play()).
  uint32_t serverIndex();

 private:
  PlaybackStream(PulseConnection& connection) : connection_(connection) {}
  static void onWrite(pa_stream* stream, size_t nbytes, void* userdata);
  static void onState(pa_stream* stream, void* userdata);
  void feedLocked(size_t writable);
  base::Result<void> connectLocked();
  void disconnectLocked();

  PulseConnection& connection_;
  PlaybackOptions options_;
  pa_stream* stream_ = nullptr;  // guarded by the loop lock
  uint32_t index_ = 0;           // guarded by the loop lock
  size_t max_queued_bytes_ = 0;  // the most the server holds for us; guarded by the loop lock
  std::vector<float> pending_;   // guarded by the loop lock
  size_t pending_offset_ = 0;    // guarded by the loop lock
};

}  // namespace platform::audio
