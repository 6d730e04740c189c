// The live session's set of audio channels and the captures that fill them, kept in line with
// the capture source: a microphone channel "마이크" and a system-audio channel "시스템".
// Thread rule: everything but stopCapture() runs on the session's worker thread;
// stopCapture() may be called from any thread (the stop handler) at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/viza/audio_block_queue.h"
#include "engine/viza/audio_capture_sources.h"
#include "engine/viza/channel_stream_state.h"
#include "engine/viza/emitter.h"

namespace viza {

inline constexpr size_t kChannelQueueBlocks = 256;

struct AudioChannel {
  std::shared_ptr<ChannelStreamState> state;
  std::shared_ptr<AudioBlockQueue> queue;
};

// "시스템: macOS 시스템 오디오 탭 (격리 PID [123, 456])", or "(전체 시스템 오디오)" for no pids.
std::string systemTapStatusText(const std::vector<int32_t>& targetPids);

class AudioChannels {
 public:
  // How long stopCapture() waits for a terminated tool to be reaped.
  static constexpr std::chrono::milliseconds kStopReapWait{500};
  static constexpr std::chrono::milliseconds kStopReapPoll{10};

  AudioChannels(CaptureFactory factory, Emitter& emit, base::Clock& clock);
  ~AudioChannels();
  AudioChannels(const AudioChannels&) = delete;
  AudioChannels& operator=(const AudioChannels&) = delete;

  // Starts, stops or restarts captures so that they match `source` ("mic", "system" or "both")
  // and `targetPids`, writing the "status" and "error" events of each change. A failed start
  // adds no channel; the session goes on with the others.
  void reconcile(const std::string& source, const std::vector<int32_t>& targetPids,
                 bool forceRestartSys);

  // The channels in list order; at most one per label.
  const std::vector<AudioChannel>& list() const { return channels_; }
  // The channels in the order a pass visits them: "시스템" first, the others in list order.
  std::vector<AudioChannel> passOrder() const;
  // Appends a channel with a new queue (the phone link's); an existing label is returned.
  AudioChannel addChannel(const std::string& label);
  void removeChannels(const std::string& label);

  bool hasMic() const;
  bool hasSystem() const;
  // The system channel reported the end of its capture stream; a restart clears it.
  bool systemStreamEnded = false;

  // Stops both captures for good (later reconciles start nothing) and waits briefly for the
  // system tool to be reaped.
  void stopCapture();

 private:
  void stopMic();
  void stopSystem();

  CaptureFactory factory_;
  Emitter& emit_;
  base::Clock& clock_;
  std::vector<AudioChannel> channels_;  // worker thread only

  mutable std::mutex captureLock_;
  std::shared_ptr<MicCapture> mic_;     // guarded by captureLock_
  std::shared_ptr<SystemCapture> sys_;  // guarded by captureLock_
  bool stopped_ = false;                // guarded by captureLock_
};

}  // namespace viza
