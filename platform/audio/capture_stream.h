// A recording stream of 32-bit float frames from one source, or from one sink input only (a
// monitor stream of that input). Callbacks run on the connection's event thread: they must be
// quick, must not block and must not call into the connection.
// Thread-safe: open and the destructor from any thread but the event thread. After the
// destructor returns no callback runs any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/audio/pulse_connection.h"

struct pa_stream;

namespace platform::audio {

struct CaptureOptions {
  std::string source;                       // empty: the server's default source
  SampleFormat format;                      // rate and channels wanted (the server converts)
  std::optional<uint32_t> only_sink_input;  // capture just this input; `source` must then be
                                            // the monitor of the sink it plays on
  uint32_t fragment_frames = 0;             // 0: the server's choice
  std::string stream_name = "capture";
  std::map<std::string, std::string> properties;
};

// Interleaved frames; `frames` counts frames, not samples.
using FramesCallback = std::function<void(const float* samples, size_t frames, uint8_t channels)>;
// The server ended the stream (its source or sink input went away, or the server died).
using EndedCallback = std::function<void(const std::string& reason)>;

class CaptureStream {
 public:
  // Opens and starts the stream; fails with the server's reason.
  static base::Result<std::unique_ptr<CaptureStream>> open(PulseConnection& connection,
                                                           const CaptureOptions& options,
                                                           FramesCallback on_frames,
                                                           EndedCallback on_ended = nullptr);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  SampleFormat format() const { return format_; }

 private:
  CaptureStream(PulseConnection& connection) : connection_(connection) {}
  static void onRead(pa_stream* stream, size_t nbytes, void* userdata);
  static void onState(pa_stream* stream, void* userdata);

  PulseConnection& connection_;
  pa_stream* stream_ = nullptr;
  SampleFormat format_;
  FramesCallback on_frames_;
  EndedCallback on_ended_;
  bool ready_seen_ = false;  // touched only with the loop lock held
};

}  // namespace platform::audio
