#include "platform/audio/playback_stream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace platform::audio {
namespace {
constexpr int kPlaybackFailed = -4;
// The latency asked of the sink. The whole clip sits on the server anyway, so this only sets how
// far the sink renders ahead; short keeps the start of a clip from being rendered (and seen by
// monitors) late.
constexpr uint32_t kTargetMs = 40;
// The server accepts this much at once, so a clip of up to 70 seconds is handed over in one
// write; anything longer is fed as the server asks for more.
constexpr uint64_t kMaxQueuedUsec = 70 * PA_USEC_PER_SEC;
}  // namespace

base::Result<std::unique_ptr<PlaybackStream>> PlaybackStream::open(PulseConnection& connection,
                                                                   const PlaybackOptions& options) {
  if (options.format.rate == 0 || options.format.channels == 0 ||
      options.format.channels > PA_CHANNELS_MAX) {
    return base::fail(kErrorDomain, kPlaybackFailed, "invalid playback format");
  }
  std::unique_ptr<PlaybackStream> playback(new PlaybackStream(connection));
  playback->options_ = options;
  LoopLock lock(connection.loop());
  if (auto connected = playback->connectLocked(); !connected) {
    return std::unexpected(connected.error());
  }
  return playback;
}

base::Result<void> PlaybackStream::connectLocked() {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, options_.format.rate, options_.format.channels};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  for (const auto& [key, value] : options_.properties) {
    pa_proplist_sets(props, key.c_str(), value.c_str());
  }
  stream_ = pa_stream_new_with_proplist(connection_.context(), options_.stream_name.c_str(), &spec,
                                        &map, props);
  pa_proplist_free(props);
  if (stream_ == nullptr) {
    return std::unexpected(connection_.lastError("cannot create a playback stream"));
  }
  pa_stream_set_state_callback(stream_, onState, this);
  pa_stream_set_write_callback(stream_, onWrite, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(pa_usec_to_bytes(kMaxQueuedUsec, &spec));
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetMs * PA_USEC_PER_MSEC, &spec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  const char* device = options_.sink.empty() ? nullptr : options_.sink.c_str();
  if (pa_stream_connect_playback(stream_, device, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                 nullptr) < 0) {
    disconnectLocked();
    return std::unexpected(connection_.lastError("cannot start the playback stream"));
  }
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      disconnectLocked();
      return std::unexpected(connection_.lastError("the playback stream failed"));
    }
    pa_threaded_mainloop_wait(connection_.loop());
  }
  index_ = pa_stream_get_index(stream_);
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
  max_queued_bytes_ = granted != nullptr ? granted->maxlength : attr.maxlength;
  return base::ok();
}

void PlaybackStream::disconnectLocked() {
  if (stream_ == nullptr) return;
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

PlaybackStream::~PlaybackStream() {
  LoopLock lock(connection_.loop());
  disconnectLocked();
}

base::Result<void> PlaybackStream::play(std::vector<float> samples) {
  LoopLock lock(connection_.loop());
  // A fresh stream per clip: what the old one still holds goes with it, and the new clip starts
  // at a clean write position rather than one the server has yet to settle after a flush.
  disconnectLocked();
  pending_.clear();
  pending_offset_ = 0;
  if (auto connected = connectLocked(); !connected) return connected;
  pending_ = std::move(samples);
  feedLocked(max_queued_bytes_);
  return base::ok();
}

void PlaybackStream::stop() {
  LoopLock lock(connection_.loop());
  pending_.clear();
  pending_offset_ = 0;
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  finish_operation(connection_.loop(), pa_stream_flush(stream_, nullptr, nullptr));
}

bool PlaybackStream::busy() {
  LoopLock lock(connection_.loop());
  return pending_offset_ < pending_.size();
}

uint32_t PlaybackStream::serverIndex() {
  LoopLock lock(connection_.loop());
  return index_;
}

void PlaybackStream::feedLocked(size_t writable) {
  if (stream_ == nullptr) return;
  const size_t sample_bytes = sizeof(float);
  size_t remaining = (pending_.size() - pending_offset_) * sample_bytes;
  size_t bytes = std::min(writable, remaining);
  bytes -= bytes % (sample_bytes * options_.format.channels);
  if (bytes == 0) return;
  if (pa_stream_write(stream_, pending_.data() + pending_offset_, bytes, nullptr, 0,
                      PA_SEEK_RELATIVE) < 0) {
    return;
  }
  pending_offset_ += bytes / sample_bytes;
  // A clip shorter than the prebuffer would otherwise wait for more data that never comes.
  pa_operation* trigger = pa_stream_trigger(stream_, nullptr, nullptr);
  if (trigger != nullptr) pa_operation_unref(trigger);
}

void PlaybackStream::onWrite(pa_stream*, size_t nbytes, void* userdata) {
  static_cast<PlaybackStream*>(userdata)->feedLocked(nbytes);
}

void PlaybackStream::onState(pa_stream*, void* userdata) {
  auto* self = static_cast<PlaybackStream*>(userdata);
  pa_threaded_mainloop_signal(self->connection_.loop(), 0);
}

}  // namespace platform::audio
