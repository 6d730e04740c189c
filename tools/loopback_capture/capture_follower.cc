#include "tools/loopback_capture/capture_follower.h"

#include "base/log.h"

namespace loopback {

bool CaptureTargets::wants(const platform::audio::SinkInputInfo& input,
                           const ProcessTree& tree) const {
  if (input.private_replay) return false;
  if (all) return true;
  return input.pid && tree.isWithin(*input.pid, roots);
}

CaptureFollower::CaptureFollower(platform::audio::PulseConnection& connection, StreamMixer& mixer,
                                 CaptureTargets targets, ProcessTree tree)
    : connection_(connection),
      mixer_(mixer),
      targets_(std::move(targets)),
      tree_(std::move(tree)) {}

CaptureFollower::~CaptureFollower() {
  watcher_.reset();  // no more events after this
  events_.close();
  if (worker_.joinable()) worker_.join();
  for (auto& [index, open] : open_) mixer_.removeSource(index);
  open_.clear();
  pacers_.clear();
}

void CaptureFollower::pace(uint32_t sink) {
  if (pacers_.count(sink) != 0) return;
  auto monitor = connection_.sinkMonitorSource(sink);
  if (!monitor) return;
  platform::audio::CaptureOptions options;
  options.source = *monitor;
  options.format = {kOutputRate, 1};
  options.fragment_frames = kFragmentFrames;
  options.stream_name = "pacing";
  // A sink renders as far ahead as its streams allow (seconds, for a plain player), and the
  // first such burst is gone before a monitor of a new input exists. A low-latency reader on
  // the sink's monitor keeps it rendering in small steps, so a new input loses almost nothing.
  auto stream = platform::audio::CaptureStream::open(connection_, options,
                                                     [](const float*, size_t, uint8_t) {});
  if (stream) pacers_[sink] = std::move(*stream);
}

base::Result<void> CaptureFollower::start() {
  if (std::optional<uint32_t> sink = defaultSink()) pace(*sink);
  auto watcher = platform::audio::SinkInputWatcher::start(
      connection_, [this](const platform::audio::SinkInputInfo& info) { events_.send(info); },
      [this](uint32_t index) { events_.send(Removed{index}); });
  if (!watcher) return std::unexpected(watcher.error());
  watcher_ = std::move(*watcher);
  worker_ = std::thread([this] { run(); });
  return base::ok();
}

void CaptureFollower::run() {
  while (auto event = events_.receive()) {
    if (auto* removed = std::get_if<Removed>(&*event)) {
      close(removed->index);
    } else {
      onChanged(std::get<platform::audio::SinkInputInfo>(*event));
    }
    captured_ = open_.size();
  }
}

std::optional<uint32_t> CaptureFollower::defaultSink() {
  auto defaults = connection_.defaults();
  if (!defaults || defaults->default_sink.empty()) return std::nullopt;
  auto index = connection_.sinkIndex(defaults->default_sink);
  if (!index) return std::nullopt;
  return *index;
}

void CaptureFollower::onChanged(const platform::audio::SinkInputInfo& input) {
  bool wanted = targets_.wants(input, tree_);
  // All audio is what the default output plays; chosen processes are followed on any output.
  if (wanted && targets_.all) {
    std::optional<uint32_t> sink = defaultSink();
    wanted = !sink || *sink == input.sink;
  }
  auto it = open_.find(input.index);
  if (it != open_.end()) {
    if (wanted && it->second.sink == input.sink) return;
    close(input.index);  // no longer wanted, or moved to another sink
  }
  if (!wanted) return;
  pace(input.sink);
  auto monitor = connection_.sinkMonitorSource(input.sink);
  if (!monitor) return;  // the sink went away meanwhile
  platform::audio::CaptureOptions options;
  options.source = *monitor;
  options.only_sink_input = input.index;
  options.format = {kOutputRate, 1};
  options.fragment_frames = kFragmentFrames;
  options.stream_name = "capture of input " + std::to_string(input.index);
  mixer_.addSource(input.index);
  const uint32_t index = input.index;
  auto stream = platform::audio::CaptureStream::open(
      connection_, options, [this, index](const float* samples, size_t frames, uint8_t) {
        mixer_.push(index, samples, frames);
      });
  if (!stream) {
    // The input may have ended between its announcement and our stream: not an error.
    mixer_.removeSource(index);
    return;
  }
  open_[index] = Open{input.sink, std::move(*stream)};
}

void CaptureFollower::close(uint32_t index) {
  auto it = open_.find(index);
  if (it == open_.end()) return;
  open_.erase(it);  // the stream's callbacks have stopped once it is destroyed
  mixer_.removeSource(index);
}

}  // namespace loopback
