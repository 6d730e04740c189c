/*
 * Keeps one audio connection and one playback stream open between replays, and opens both again
 * when either is missing or the connection has dropped. The public calls take the lock themselves,
 * while setupLocked relies on replay already holding it. Failures are logged and leave both
 * members empty, so the next replay starts with a full setup.
 */
#include "engine/viza/private_audio_replayer.h"

#include "base/log.h"
#include "platform/audio/playback_stream.h"
#include "platform/audio/pulse_connection.h"

namespace viza {
namespace {
constexpr const char* kLogPrefix = "[voice_engine] ";
constexpr const char* kClientName = "voice_engine";
}  // namespace

PrivateAudioReplayer::PrivateAudioReplayer() = default;

PrivateAudioReplayer::~PrivateAudioReplayer() {
  stop();
}

bool PrivateAudioReplayer::setupLocked() {
  if (player_ && engine_ && engine_->connected()) return true;
  // The stream was opened on this connection, so it is released first; the other teardown paths
  // keep the same order.
  player_.reset();
  engine_.reset();
  // Connection and stream stay in locals until both exist, so a failure halfway never leaves a
  // half-built pair in the members.
  auto engine = platform::audio::PulseConnection::connect(kClientName);
  if (!engine) {
    base::log_line(kLogPrefix, "PrivateAudioReplayer start failed: " + engine.error().message);
    return false;
  }
  platform::audio::PlaybackOptions options;
  options.format = {kSampleRate, 1};
  options.stream_name = "replay";
  options.properties[platform::audio::kPrivateReplayProperty] = "1";
  auto player = platform::audio::PlaybackStream::open(**engine, options);
  if (!player) {
    base::log_line(kLogPrefix, "PrivateAudioReplayer start failed: " + player.error().message);
    return false;
  }
  engine_ = std::move(*engine);
  player_ = std::move(*player);
  return true;
}

bool PrivateAudioReplayer::replay(const std::vector<float>& samples) {
  if (samples.empty()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (!setupLocked()) return false;
  auto played = player_->play(samples);
  if (!played) {
    base::log_line(kLogPrefix, "PrivateAudioReplayer start failed: " + played.error().message);
    player_.reset();
    engine_.reset();
    return false;
  }
  return true;
}

void PrivateAudioReplayer::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (player_) player_->stop();
  player_.reset();
  engine_.reset();
}

bool PrivateAudioReplayer::busy() {
  // Shares the lock with replay, so a call made while the output is being opened waits for that to
  // end.
  std::lock_guard<std::mutex> guard(lock_);
  return player_ && player_->busy();
}

}  // namespace viza
