/*
 * Sets up a PulseAudio record stream synchronously, then passes its data to the owner's callbacks
 * on the connection's event thread. open() builds and connects the stream under the loop lock and
 * sleeps until onState wakes it with a ready or failed stream. After that onRead drains what has
 * been buffered and onState reports the end. The callbacks get the object's raw address as
 * userdata, so the destructor must detach them before the object goes.
 */
#include "platform/audio/capture_stream.h"

#include <pulse/pulseaudio.h>

namespace platform::audio {
namespace {
constexpr int kStreamFailed = -3;
}

base::Result<std::unique_ptr<CaptureStream>> CaptureStream::open(PulseConnection& connection,
                                                                 const CaptureOptions& options,
                                                                 FramesCallback on_frames,
                                                                 EndedCallback on_ended) {
  if (options.format.rate == 0 || options.format.channels == 0 ||
      options.format.channels > PA_CHANNELS_MAX) {
    return base::fail(kErrorDomain, kStreamFailed, "invalid capture format");
  }
  std::unique_ptr<CaptureStream> capture(new CaptureStream(connection));
  capture->format_ = options.format;
  capture->on_frames_ = std::move(on_frames);
  capture->on_ended_ = std::move(on_ended);

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, options.format.rate, options.format.channels};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  for (const auto& [key, value] : options.properties) {
    pa_proplist_sets(props, key.c_str(), value.c_str());
  }
  // Declared after `capture`, so an early return releases the lock before the destructor of
  // `capture` takes it again.
  LoopLock lock(connection.loop());
  capture->stream_ = pa_stream_new_with_proplist(connection.context(), options.stream_name.c_str(),
                                                 &spec, &map, props);
  pa_proplist_free(props);
  if (capture->stream_ == nullptr) {
    return std::unexpected(connection.lastError("cannot create a capture stream"));
  }
  pa_stream_set_state_callback(capture->stream_, onState, capture.get());
  pa_stream_set_read_callback(capture->stream_, onRead, capture.get());
  // The restriction to one sink input has to be set before the stream is connected.
  if (options.only_sink_input &&
      pa_stream_set_monitor_stream(capture->stream_, *options.only_sink_input) < 0) {
    return std::unexpected(connection.lastError("cannot follow the sink input"));
  }
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // The server wants bytes, not frames: 480 stereo frames are 480 * 8 = 3840 bytes.
  attr.fragsize = options.fragment_frames > 0
                      ? static_cast<uint32_t>(options.fragment_frames * pa_frame_size(&spec))
                      : static_cast<uint32_t>(-1);
  pa_stream_flags_t flags = PA_STREAM_ADJUST_LATENCY;
  const char* device = options.source.empty() ? nullptr : options.source.c_str();
  if (pa_stream_connect_record(capture->stream_, device, &attr, flags) < 0) {
    return std::unexpected(connection.lastError("cannot start the capture stream"));
  }
  // The wait gives up the loop lock while it sleeps, which lets the event thread run onState. A
  // wake-up may be meant for another waiter, so the state is read again each time.
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(capture->stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      return std::unexpected(connection.lastError("the capture stream failed"));
    }
    pa_threaded_mainloop_wait(connection.loop());
  }
  return capture;
}

CaptureStream::~CaptureStream() {
  if (stream_ == nullptr) return;
  LoopLock lock(connection_.loop());
  // Callbacks are detached first, otherwise the disconnect below would reach onState as a
  // termination and call on_ended_ for a stream its owner is closing.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void CaptureStream::onState(pa_stream* stream, void* userdata) {
  auto* self = static_cast<CaptureStream*>(userdata);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) self->ready_seen_ = true;
  // A failure before the stream was ready is left to open(), which returns it as its error, so
  // on_ended_ only reports streams that had started.
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->ready_seen_ &&
      self->on_ended_) {
    self->on_ended_(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
  }
  pa_threaded_mainloop_signal(self->connection_.loop(), 0);
}

void CaptureStream::onRead(pa_stream* stream, size_t, void* userdata) {
  auto* self = static_cast<CaptureStream*>(userdata);
  const size_t frame_bytes = sizeof(float) * self->format_.channels;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) return;
    if (bytes == 0) return;  // nothing (more) buffered
    // data == nullptr with bytes > 0 is a hole in the stream: dropped, the consumer's clock
    // fills the gap.
    if (data != nullptr && self->on_frames_) {
      // The samples stay valid only until the drop below, so a consumer that needs them later must
      // copy them. With 2 channels, 3840 bytes arrive as 480 frames.
      self->on_frames_(static_cast<const float*>(data), bytes / frame_bytes,
                       self->format_.channels);
    }
    // Holes are dropped too: without this, the next peek would return the same fragment and the
    // loop would not end.
    pa_stream_drop(stream);
  }
}

}  // namespace platform::audio
