// One connection to the sound server (PulseAudio, or PipeWire's PulseAudio service) with its own
// event thread. Streams made on a connection run their callbacks on that thread.
// Thread-safe: every public function may be called from any thread except the event thread;
// callbacks given to streams must not call back into this object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace platform::audio {

inline constexpr const char* kErrorDomain = "PulseAudio";

// Marks the playback stream of our private replay, so capture can leave it out.
inline constexpr const char* kPrivateReplayProperty = "voice_engine.private_replay";

struct SampleFormat {
  uint32_t rate = 0;
  uint8_t channels = 0;
};

struct ServerDefaults {
  std::string default_sink;
  std::string default_source;
};

class PulseConnection {
 public:
  // Connects to the server that the environment names (PULSE_SERVER, XDG_RUNTIME_DIR), with
  // application.name set to `client_name`. Fails with the server's reason when it cannot
  // connect.
  static base::Result<std::unique_ptr<PulseConnection>> connect(const std::string& client_name);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  base::Result<ServerDefaults> defaults();
  // The native format of a source (by name). Fails when the server does not know it.
  base::Result<SampleFormat> sourceFormat(const std::string& source_name);
  // Name of the monitor source of a sink (by index).
  base::Result<std::string> sinkMonitorSource(uint32_t sink_index);
  // Index of a sink (by name).
  base::Result<uint32_t> sinkIndex(const std::string& sink_name);
  // False once the server has gone away.
  bool connected();

  // For the stream and listing classes of this library.
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // An error value holding the context's last error text, prefixed with `what`.
  base::Error lastError(const std::string& what) const;

 private:
  PulseConnection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Holds the event thread's lock for a scope (calls into the client library need it).
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop);
  ~LoopLock();
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Waits, holding the loop lock, until an operation has finished or was cancelled because the
// connection went away; true when it finished. Takes ownership of `op` (null gives false).
bool finish_operation(pa_threaded_mainloop* loop, pa_operation* op);

}  // namespace platform::audio
