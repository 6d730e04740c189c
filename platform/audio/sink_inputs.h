// The streams that applications play (sink inputs): a one-off listing and a watcher that
// reports inputs as they appear, change and go.
// Thread-safe: list_sink_inputs and the watcher's start/destructor from any thread but the
// connection's event thread; the watcher's callbacks run on the event thread and must be quick.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_operation;

#include "base/error.h"
#include "platform/audio/pulse_connection.h"

namespace platform::audio {

struct SinkInputInfo {
  uint32_t index = 0;
  uint32_t sink = 0;
  std::optional<int32_t> pid;    // application.process.id, when the client sent one
  std::string application_name;  // application.name
  std::string binary;            // application.process.binary
  std::string application_id;    // application.id
  bool private_replay = false;   // carries kPrivateReplayProperty
};

base::Result<std::vector<SinkInputInfo>> list_sink_inputs(PulseConnection& connection);

class SinkInputWatcher {
 public:
  using ChangedCallback = std::function<void(const SinkInputInfo& info)>;
  using RemovedCallback = std::function<void(uint32_t index)>;

  // Subscribes, then reports every existing input through `on_changed`.
  static base::Result<std::unique_ptr<SinkInputWatcher>> start(PulseConnection& connection,
                                                               ChangedCallback on_changed,
                                                               RemovedCallback on_removed);
  // No callback runs after it returns.
  ~SinkInputWatcher();
  SinkInputWatcher(const SinkInputWatcher&) = delete;
  SinkInputWatcher& operator=(const SinkInputWatcher&) = delete;

 private:
  explicit SinkInputWatcher(PulseConnection& connection) : connection_(connection) {}

  PulseConnection& connection_;
  ChangedCallback on_changed_;
  RemovedCallback on_removed_;
  std::vector<pa_operation*> pending_;  // queries in flight; guarded by the loop lock
};

}  // namespace platform::audio
