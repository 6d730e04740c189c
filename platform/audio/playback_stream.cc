#include "platform/audio/playback_stream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

namespace platform::audio {
namespace {
constexpr int kPlaybackFailed = -4;
constexpr uint32_t kTargetMs = 200;  // server-side buffer; short so stop() cuts off quickly
}  // namespace

base::Result<std::unique_ptr<PlaybackStream>> PlaybackStream::open(PulseConnection& connection,
                                                                   const PlaybackOptions& options) {
  if (options.format.rate == 0 || options.format.channels == 0 ||
      options.format.channels > PA_CHANNELS_MAX) {
    return base::fail(kErrorDomain, kPlaybackFailed, "invalid playback format");
  }
  std::unique_ptr<PlaybackStream> playback(new PlaybackStream(connection));
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, options.format.rate, options.format.channels};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  for (const auto& [key, value] : options.properties) {
    pa_proplist_sets(props, key.c_str(), value.c_str());
  }
  LoopLock lock(connection.loop());
  playback->stream_ = pa_stream_new_with_proplist(connection.context(), options.stream_name.c_str(),
                                                  &spec, &map, props);
  pa_proplist_free(props);
  if (playback->stream_ == nullptr) {
    return std::unexpected(connection.lastError("cannot create a playback stream"));
  }
  pa_stream_set_state_callback(playback->stream_, onState, playback.get());
  pa_stream_set_write_callback(playback->stream_, onWrite, playback.get());
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetMs * PA_USEC_PER_MSEC, &spec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  const char* device = options.sink.empty() ? nullptr : options.sink.c_str();
  if (pa_stream_connect_playback(playback->stream_, device, &attr, PA_STREAM_ADJUST_LATENCY,
                                 nullptr, nullptr) < 0) {
    return std::unexpected(connection.lastError("cannot start the playback stream"));
  }
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(playback->stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      return std::unexpected(connection.lastError("the playback stream failed"));
    }
    pa_threaded_mainloop_wait(connection.loop());
  }
  playback->index_ = pa_stream_get_index(playback->stream_);
  return playback;
}

PlaybackStream::~PlaybackStream() {
  if (stream_ == nullptr) return;
  LoopLock lock(connection_.loop());
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

base::Result<void> PlaybackStream::play(std::vector<float> samples) {
  LoopLock lock(connection_.loop());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return base::fail(kErrorDomain, kPlaybackFailed, "the playback stream has ended");
  }
  pending_ = std::move(samples);
  pending_offset_ = 0;
  // The flush drops what the server still holds, so the new samples start at once.
  pa_operation* flush = pa_stream_flush(stream_, nullptr, nullptr);
  if (flush != nullptr) pa_operation_unref(flush);
  size_t writable = pa_stream_writable_size(stream_);
  if (writable != static_cast<size_t>(-1)) feedLocked(writable);
  return base::ok();
}

void PlaybackStream::stop() {
  LoopLock lock(connection_.loop());
  pending_.clear();
  pending_offset_ = 0;
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  pa_operation* flush = pa_stream_flush(stream_, nullptr, nullptr);
  if (flush != nullptr) pa_operation_unref(flush);
}

bool PlaybackStream::busy() {
  LoopLock lock(connection_.loop());
  return pending_offset_ < pending_.size();
}

void PlaybackStream::feedLocked(size_t writable) {
  const size_t sample_bytes = sizeof(float);
  size_t remaining = (pending_.size() - pending_offset_) * sample_bytes;
  size_t bytes = std::min(writable, remaining);
  bytes -= bytes % (sample_bytes * pa_stream_get_sample_spec(stream_)->channels);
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
