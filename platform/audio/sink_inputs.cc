/*
 * Translates the server's sink input records into SinkInputInfo values, either as one blocking
 * list or as a running feed. The watcher subscribes to server events and then lists what already
 * exists; a later new or change event carries only an index, so the details are fetched by a
 * second query. Those queries are not waited for: they sit in pending_ until a later event sweeps
 * them or the destructor cancels them. Both paths use describe(), which copies the strings out of
 * the server's short-lived record.
 */
#include "platform/audio/sink_inputs.h"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <vector>

namespace platform::audio {
namespace {

constexpr int kListFailed = -5;

std::string property(const pa_proplist* props, const char* key) {
  const char* value = pa_proplist_gets(props, key);
  return value != nullptr ? value : "";
}

SinkInputInfo describe(const pa_sink_input_info& raw) {
  SinkInputInfo info;
  info.index = raw.index;
  info.sink = raw.sink;
  std::string pid_text = property(raw.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // The whole text must be a number that fits: "4321" gives 4321, while "4321x", an empty text or
  // "99999999999" leave the pid unset.
  if (ec == std::errc() && end == pid_text.data() + pid_text.size() && !pid_text.empty()) {
    info.pid = pid;
  }
  info.application_name = property(raw.proplist, PA_PROP_APPLICATION_NAME);
  info.binary = property(raw.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  info.application_id = property(raw.proplist, PA_PROP_APPLICATION_ID);
  // Only the presence of the property counts, not its value.
  info.private_replay = pa_proplist_contains(raw.proplist, kPrivateReplayProperty) == 1;
  return info;
}

struct Listing {
  pa_threaded_mainloop* loop;
  std::vector<SinkInputInfo> inputs;
};

}  // namespace

base::Result<std::vector<SinkInputInfo>> list_sink_inputs(PulseConnection& connection) {
  Listing listing{connection.loop(), {}};
  LoopLock lock(connection.loop());
  auto on_info = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* l = static_cast<Listing*>(userdata);
    if (eol == 0 && info != nullptr) l->inputs.push_back(describe(*info));
    // Signals once at the end of the list or on an error, not per entry. With nothing playing,
    // this is the only call and the result is an empty list.
    if (eol != 0) pa_threaded_mainloop_signal(l->loop, 0);
  };
  pa_operation* op = pa_context_get_sink_input_info_list(connection.context(), on_info, &listing);
  if (!finish_operation(connection.loop(), op)) {
    return base::fail(kErrorDomain, kListFailed, "cannot list the playing streams");
  }
  return listing.inputs;
}

// Both callbacks can run on the event thread before this returns, so what they use must be ready
// beforehand.
base::Result<std::unique_ptr<SinkInputWatcher>> SinkInputWatcher::start(
    PulseConnection& connection, ChangedCallback on_changed, RemovedCallback on_removed) {
  std::unique_ptr<SinkInputWatcher> watcher(new SinkInputWatcher(connection));
  watcher->on_changed_ = std::move(on_changed);
  watcher->on_removed_ = std::move(on_removed);
  pa_context* context = connection.context();

  auto on_info = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* self = static_cast<SinkInputWatcher*>(userdata);
    if (eol == 0 && info != nullptr && self->on_changed_) self->on_changed_(describe(*info));
  };
  // Runs on the event thread: asks for the input's details, answered there as well.
  auto on_event = [](pa_context* ctx, pa_subscription_event_type_t type, uint32_t index,
                     void* userdata) {
    auto* self = static_cast<SinkInputWatcher*>(userdata);
    // The event packs two fields: 0x22 has facility 2 (sink input) and type 0x20 (remove).
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      // The input is already gone and cannot be queried, so only its index is passed on. It may be
      // one on_changed_ never reported, if it vanished before its details were fetched.
      if (self->on_removed_) self->on_removed_(index);
      return;
    }
    pa_operation* op = pa_context_get_sink_input_info(
        ctx, index,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          auto* w = static_cast<SinkInputWatcher*>(data);
          if (eol == 0 && info != nullptr && w->on_changed_) w->on_changed_(describe(*info));
        },
        self);
    if (op == nullptr) return;
    // Releases the references to answered queries before adding the new one, so the list does not
    // grow with every event.
    std::erase_if(self->pending_, [](pa_operation* done) {
      if (pa_operation_get_state(done) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(done);
      return true;
    });
    self->pending_.push_back(op);
  };

  LoopLock lock(connection.loop());
  // A context holds a single subscribe callback, so a second watcher on the same connection would
  // take over the events of the first.
  pa_context_set_subscribe_callback(context, on_event, watcher.get());
  if (!finish_operation(
          connection.loop(),
          pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))) {
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    return base::fail(kErrorDomain, kListFailed, "cannot follow the playing streams");
  }
  // Listing after subscribing leaves no gap in which a new input could be missed. The price is
  // that an input may be reported twice, so on_changed must accept repeats.
  if (!finish_operation(connection.loop(),
                        pa_context_get_sink_input_info_list(context, on_info, watcher.get()))) {
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    return base::fail(kErrorDomain, kListFailed, "cannot list the playing streams");
  }
  return watcher;
}

SinkInputWatcher::~SinkInputWatcher() {
  LoopLock lock(connection_.loop());
  pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
  // Answers to queries still in flight would carry a dangling pointer: cancel them.
  for (pa_operation* op : pending_) {
    // A cancelled operation no longer calls its callback; the reference is ours in either case and
    // is released below.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  pending_.clear();
}

}  // namespace platform::audio
