/*
 * Runs a PulseAudio context on its own event thread and turns the library's asynchronous calls
 * into blocking ones. connect() brings up loop, context and thread in that order and waits until
 * the context is ready or has failed. Each query puts a Query on the caller's stack, takes the
 * loop lock, starts an operation and sleeps in finish_operation while the event thread fills the
 * Query in. Since that wait needs the event thread to make progress, calling a query from that
 * thread would block forever.
 */
#include "platform/audio/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <utility>

namespace platform::audio {
namespace {

constexpr int kConnectFailed = -1;
constexpr int kQueryFailed = -2;

void signalLoop(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Shared by the query functions, each of which uses only the result fields it needs. It may live
// on the caller's stack because finish_operation does not return while the operation is still
// running. `found` is kept apart from the operation's outcome, since an operation can complete
// without having delivered an entry.
struct Query {
  explicit Query(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  bool found = false;
  ServerDefaults defaults;
  SampleFormat format;
  std::string monitor;
  uint32_t index = 0;
};

}  // namespace

// The caller must hold the loop lock exactly as for other library calls; the wait releases it
// while sleeping. The state callback also wakes the waiter on a cancel, when the info callback
// does not run. Other signals on the same loop only cause another look at the state.
bool finish_operation(pa_threaded_mainloop* loop, pa_operation* op) {
  if (op == nullptr) return false;
  pa_operation_set_state_callback(
      op,
      [](pa_operation*, void* data) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
      },
      loop);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

LoopLock::LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
  pa_threaded_mainloop_lock(loop_);
}
LoopLock::~LoopLock() {
  pa_threaded_mainloop_unlock(loop_);
}

base::Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(
    const std::string& client_name) {
  std::unique_ptr<PulseConnection> conn(new PulseConnection());
  conn->loop_ = pa_threaded_mainloop_new();
  if (conn->loop_ == nullptr) {
    return base::fail(kErrorDomain, kConnectFailed, "cannot create the audio event loop");
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, client_name.c_str());
  conn->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(conn->loop_),
                                                client_name.c_str(), props);
  pa_proplist_free(props);
  if (conn->context_ == nullptr) {
    return base::fail(kErrorDomain, kConnectFailed, "cannot create an audio client context");
  }
  // Set before the thread starts and the connection is attempted, so that no state change passes
  // without waking the loop below.
  pa_context_set_state_callback(conn->context_, signalLoop, conn->loop_);
  if (pa_threaded_mainloop_start(conn->loop_) < 0) {
    return base::fail(kErrorDomain, kConnectFailed, "cannot start the audio event thread");
  }
  // Taken only once the thread runs, and declared after `conn`: on an error return the lock is
  // released first, because the destructor stops the event thread and that must not happen with
  // the lock held.
  LoopLock lock(conn->loop_);
  // Never start a sound server of our own: a missing server is the caller's error to report.
  if (pa_context_connect(conn->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(conn->lastError("cannot connect to the sound server"));
  }
  for (;;) {
    pa_context_state_t state = pa_context_get_state(conn->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      return std::unexpected(conn->lastError("cannot connect to the sound server"));
    }
    pa_threaded_mainloop_wait(conn->loop_);
  }
  return conn;
}

// Streams and watchers keep a reference to this object and lock its loop in their destructors, so
// they must be destroyed first. Null checks cover a connect() that failed halfway.
PulseConnection::~PulseConnection() {
  // Once the event thread has stopped, nothing else runs on the context and it can be taken down
  // without the lock.
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

// The context keeps just one error number, so call this right after the failing call, before the
// loop lock is released. The code is kConnectFailed whatever failed; only the text tells the cases
// apart.
base::Error PulseConnection::lastError(const std::string& what) const {
  std::string reason = context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "no context";
  return base::Error{kErrorDomain, kConnectFailed, what + ": " + reason};
}

bool PulseConnection::connected() {
  LoopLock lock(loop_);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

base::Result<ServerDefaults> PulseConnection::defaults() {
  Query query(loop_);
  LoopLock lock(loop_);
  auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (info != nullptr) {
      q->found = true;
      // The server info is valid only during this callback, so the names are copied. A missing
      // name leaves an empty string and still counts as an answer.
      if (info->default_sink_name != nullptr) q->defaults.default_sink = info->default_sink_name;
      if (info->default_source_name != nullptr) {
        q->defaults.default_source = info->default_source_name;
      }
    }
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  if (!finish_operation(loop_, pa_context_get_server_info(context_, on_info, &query)) ||
      !query.found) {
    return std::unexpected(lastError("cannot read the sound server's defaults"));
  }
  return query.defaults;
}

base::Result<SampleFormat> PulseConnection::sourceFormat(const std::string& source_name) {
  Query query(loop_);
  LoopLock lock(loop_);
  auto on_info = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    // The callback runs once for the entry with eol 0 and again with a nonzero eol and no entry;
    // an unknown name brings only the latter, so `found` stays false.
    if (eol == 0 && info != nullptr) {
      q->found = true;
      q->format = SampleFormat{info->sample_spec.rate, info->sample_spec.channels};
    }
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  pa_operation* op =
      pa_context_get_source_info_by_name(context_, source_name.c_str(), on_info, &query);
  if (!finish_operation(loop_, op) || !query.found) {
    return base::fail(kErrorDomain, kQueryFailed, "no such audio source: " + source_name);
  }
  return query.format;
}

// Together with SinkInputInfo::sink this gives the source name that CaptureOptions needs when
// only_sink_input is set.
base::Result<std::string> PulseConnection::sinkMonitorSource(uint32_t sink_index) {
  Query query(loop_);
  LoopLock lock(loop_);
  auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    // A sink without a monitor name is treated like an unknown sink.
    if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
      q->found = true;
      q->monitor = info->monitor_source_name;
    }
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  pa_operation* op = pa_context_get_sink_info_by_index(context_, sink_index, on_info, &query);
  if (!finish_operation(loop_, op) || !query.found) {
    return base::fail(kErrorDomain, kQueryFailed,
                      "no monitor for audio sink " + std::to_string(sink_index));
  }
  return query.monitor;
}

// Turns a name, such as the default sink from defaults(), into the index that sinkMonitorSource
// takes.
base::Result<uint32_t> PulseConnection::sinkIndex(const std::string& sink_name) {
  Query query(loop_);
  LoopLock lock(loop_);
  auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (eol == 0 && info != nullptr) {
      q->found = true;
      q->index = info->index;
    }
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  pa_operation* op = pa_context_get_sink_info_by_name(context_, sink_name.c_str(), on_info, &query);
  if (!finish_operation(loop_, op) || !query.found) {
    return base::fail(kErrorDomain, kQueryFailed, "no such audio sink: " + sink_name);
  }
  return query.index;
}

}  // namespace platform::audio
