/*
 * Keeps the running captures and the channel list in step with the requested source. reconcile()
 * creates a queue, hands it to a capture and lists the same queue in a channel, so the capture's
 * blocks reach whoever reads that channel. The list belongs to the worker thread, while the
 * capture pointers and the stopped flag are shared with stopCapture() under captureLock_. Captures
 * are started and stopped outside that lock, which is why reconcile() checks the flag again before
 * it stores a new one.
 */
#include "engine/viza/audio_channels.h"

#include <algorithm>
#include <utility>

namespace viza {
namespace {

bool wantsMic(const std::string& source) {
  return source == "mic" || source == "both";
}
bool wantsSystem(const std::string& source) {
  return source == "system" || source == "both";
}

}  // namespace

std::string systemTapStatusText(const std::vector<int32_t>& targetPids) {
  std::string scope;
  if (targetPids.empty()) {
    scope = "전체 시스템 오디오";
  } else {
    scope = "격리 PID [";
    for (size_t i = 0; i < targetPids.size(); ++i) {
      if (i > 0) scope += ", ";
      scope += std::to_string(targetPids[i]);
    }
    scope += "]";
  }
  return "시스템: macOS 시스템 오디오 탭 (" + scope + ")";
}

AudioChannels::AudioChannels(CaptureFactory factory, Emitter& emit, base::Clock& clock)
    : factory_(std::move(factory)), emit_(emit), clock_(clock) {}

AudioChannels::~AudioChannels() {
  stopMic();
  stopSystem();
}

// Does nothing for a capture that already runs and is still wanted. targetPids is read only when a
// system capture is created, so new pids reach a running one only with forceRestartSys.
void AudioChannels::reconcile(const std::string& source, const std::vector<int32_t>& targetPids,
                              bool forceRestartSys) {
  const bool wantMic = wantsMic(source);
  const bool wantSys = wantsSystem(source);

  if (wantMic && !hasMic()) {
    auto queue = std::make_shared<AudioBlockQueue>(kChannelQueueBlocks);
    std::shared_ptr<MicCapture> mic = factory_.makeMic(queue);
    base::Result<std::string> started = mic->start();
    if (!started) {
      emit_.emitMessage("error", "마이크 시작 실패: " + started.error().message);
    } else {
      bool stopping = false;
      {
        // stopCapture() may have run while start() was in progress and could not see this
        // microphone, as mic_ was still empty. Testing the flag and storing the pointer under one
        // lock leaves no gap: either the flag is seen here, or stopCapture() finds mic_.
        std::lock_guard<std::mutex> hold(captureLock_);
        stopping = stopped_;
        if (!stopping) mic_ = mic;
      }
      if (stopping) {
        // This capture is already running and no member refers to it, so it has to be stopped
        // here.
        mic->stop();
      } else {
        channels_.push_back({std::make_shared<ChannelStreamState>(kMicLabel), queue});
        emit_.emitMessage("status", "마이크: " + *started);
      }
    }
  } else if (!wantMic && hasMic()) {
    stopMic();
    // An utterance in progress on the channel is dropped without a commit.
    removeChannels(kMicLabel);
  }

  if (!wantSys || forceRestartSys) {
    // On a forced restart the channel stays listed, so blocks still queued and the stream state
    // carry over to the new capture.
    stopSystem();
    if (!wantSys) {
      removeChannels(kSystemLabel);
      return;
    }
  }

  if (!hasSystem()) {
    const std::optional<std::string> tool = factory_.findTapBinary();
    if (!tool) {
      emit_.emitMessage("error", "시스템 오디오 캡처 도우미(loopback_capture)를 찾을 수 없습니다.");
      return;
    }
    // After a restart the new capture must fill the queue the listed channel already holds; a
    // fresh queue would be one that no reader of the channel sees.
    auto existing = std::find_if(channels_.begin(), channels_.end(), [](const AudioChannel& c) {
      return c.state->label == kSystemLabel;
    });
    std::shared_ptr<AudioBlockQueue> queue;
    if (existing != channels_.end()) {
      queue = existing->queue;
    } else {
      queue = std::make_shared<AudioBlockQueue>(kChannelQueueBlocks);
      channels_.push_back({std::make_shared<ChannelStreamState>(kSystemLabel), queue});
    }
    std::shared_ptr<SystemCapture> sys = factory_.makeSystem(*tool, queue, targetPids);
    bool stopping = false;
    {
      std::lock_guard<std::mutex> hold(captureLock_);
      stopping = stopped_;
      if (!stopping) sys_ = sys;
    }
    if (stopping) return;  // never started, so no tool is left behind
    sys->start();
    // Cleared only once a new capture has been started; the early returns above leave the flag as
    // it was.
    systemStreamEnded = false;
    emit_.emitMessage("status", systemTapStatusText(targetPids));
  }
}

// Returns copies whose pointers are shared with the list, so a caller can go on using a channel
// that is removed during its pass. A list of microphone, system, phone is visited as system,
// microphone, phone.
std::vector<AudioChannel> AudioChannels::passOrder() const {
  std::vector<AudioChannel> ordered;
  ordered.reserve(channels_.size());
  for (const AudioChannel& channel : channels_) {
    if (channel.state->label == kSystemLabel) ordered.push_back(channel);
  }
  for (const AudioChannel& channel : channels_) {
    if (channel.state->label != kSystemLabel) ordered.push_back(channel);
  }
  return ordered;
}

AudioChannel AudioChannels::addChannel(const std::string& label) {
  for (const AudioChannel& channel : channels_) {
    if (channel.state->label == label) return channel;
  }
  channels_.push_back({std::make_shared<ChannelStreamState>(label),
                       std::make_shared<AudioBlockQueue>(kChannelQueueBlocks)});
  return channels_.back();
}

void AudioChannels::removeChannels(const std::string& label) {
  std::erase_if(channels_, [&label](const AudioChannel& c) { return c.state->label == label; });
}

bool AudioChannels::hasMic() const {
  std::lock_guard<std::mutex> hold(captureLock_);
  return mic_ != nullptr;
}

bool AudioChannels::hasSystem() const {
  std::lock_guard<std::mutex> hold(captureLock_);
  return sys_ != nullptr;
}

void AudioChannels::stopMic() {
  // Taking the pointer out under the lock means that only one of two concurrent callers gets it,
  // and that stop() runs without blocking hasMic() or stopCapture().
  std::shared_ptr<MicCapture> mic;
  {
    std::lock_guard<std::mutex> hold(captureLock_);
    mic = std::move(mic_);
    mic_.reset();
  }
  if (mic) mic->stop();
}

void AudioChannels::stopSystem() {
  std::shared_ptr<SystemCapture> sys;
  {
    std::lock_guard<std::mutex> hold(captureLock_);
    sys = std::move(sys_);
    sys_.reset();
  }
  if (sys) sys->stop();
}

void AudioChannels::stopCapture() {
  std::shared_ptr<MicCapture> mic;
  std::shared_ptr<SystemCapture> sys;
  {
    std::lock_guard<std::mutex> hold(captureLock_);
    // Set in the same locked section that takes the captures, so a reconcile() on the worker
    // cannot store another one afterwards.
    stopped_ = true;
    mic = std::move(mic_);
    sys = std::move(sys_);
    mic_.reset();
    sys_.reset();
  }
  if (mic) mic->stop();
  if (!sys) return;
  sys->stop();
  // The wait is bounded: with a poll of 10 ms and a limit of 500 ms it sleeps about 50 times at
  // most, then returns even if the tool has not finished.
  const base::Clock::TimePoint deadline = clock_.now() + kStopReapWait;
  while (!sys->finished() && clock_.now() < deadline) clock_.sleep_for(kStopReapPoll);
}

}  // namespace viza
