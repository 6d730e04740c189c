// Follows the sink inputs of the sound server and keeps one monitor stream open for every input
// that should be captured, feeding a StreamMixer. All audio means every input of the default
// sink except our own private replay (a sink's monitor cannot leave out one stream, so each
// input is captured on its own and mixed); with target processes, the inputs of those processes
// and their descendants on any sink.
// Thread-safe: start and the destructor from one thread; the work runs on its own thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "base/error.h"
#include "platform/audio/capture_stream.h"
#include "platform/audio/pulse_connection.h"
#include "platform/audio/sink_inputs.h"
#include "tools/loopback_capture/process_tree.h"
#include "tools/loopback_capture/stream_mixer.h"

namespace loopback {

// Which inputs to capture.
struct CaptureTargets {
  bool all = true;
  std::set<pid_t> roots;  // when not all
  bool wants(const platform::audio::SinkInputInfo& input, const ProcessTree& tree) const;
};

class CaptureFollower {
 public:
  static constexpr uint32_t kOutputRate = 16000;
  static constexpr uint32_t kFragmentFrames = 320;  // 20 ms

  CaptureFollower(platform::audio::PulseConnection& connection, StreamMixer& mixer,
                  CaptureTargets targets, ProcessTree tree = ProcessTree());
  ~CaptureFollower();
  CaptureFollower(const CaptureFollower&) = delete;
  CaptureFollower& operator=(const CaptureFollower&) = delete;

  // Subscribes to the server's inputs and starts following them.
  base::Result<void> start();
  // Number of inputs being captured now.
  size_t capturedCount() const { return captured_.load(); }

 private:
  struct Removed {
    uint32_t index;
  };
  using Event = std::variant<platform::audio::SinkInputInfo, Removed>;

  void run();
  void onChanged(const platform::audio::SinkInputInfo& input);
  void close(uint32_t index);
  void pace(uint32_t sink);
  std::optional<uint32_t> defaultSink();

  platform::audio::PulseConnection& connection_;
  StreamMixer& mixer_;
  const CaptureTargets targets_;
  const ProcessTree tree_;
  base::Channel<Event> events_;
  std::unique_ptr<platform::audio::SinkInputWatcher> watcher_;
  std::thread worker_;
  // Open streams and the sink each follows; touched only by the worker.
  struct Open {
    uint32_t sink;
    std::unique_ptr<platform::audio::CaptureStream> stream;
  };
  std::map<uint32_t, Open> open_;
  // One discarding low-latency stream on the monitor of every sink we capture from; touched only
  // by the worker (and start).
  std::map<uint32_t, std::unique_ptr<platform::audio::CaptureStream>> pacers_;
  std::atomic<size_t> captured_{0};
};

}  // namespace loopback
