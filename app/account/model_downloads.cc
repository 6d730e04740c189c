/*
 * Fetches model files through a downloader child process and shows its progress in the view.
 * start_model_download spawns the child and connects a reader on its output to a channel; a wake
 * of that channel posts DownloadPump::drain, which hands the events in order to apply_download,
 * and that rewrites the model's state. Starting or cancelling a run, or receiving its done or
 * error message, raises view.download_generation, and a pump holding an older number drops its
 * events. After a completed model, apply_download rescans the disk, then restarts the backend or
 * starts the next model the chosen engine needs.
 */
#include "app/account/model_downloads.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/account/model_scan.h"
#include "app/account/model_table.h"
#include "app/account/system_probe.h"
#include "app/core/backend_reader.h"
#include "app/core/executable_locators.h"
#include "base/child_process.h"
#include "base/os_error.h"

namespace studio::updates {
namespace {

uint64_t folder_bytes(std::string_view key) {
  const ModelSpec* spec = find_model_spec(key);
  return spec != nullptr ? dir_size(model_path(*spec)) : 0;
}

// The UI task of one run: takes its events off the channel in order and applies each while the
// run's generation is current. Held by the view's model states, so it never outlives the view.
struct DownloadPump : std::enable_shared_from_this<DownloadPump> {
  DownloadPump(uint64_t generation, std::string key, TranscriptView* view, UiContext* ui,
               base::Receiver<Event> receiver)
      : generation(generation),
        key(std::move(key)),
        view(view),
        ui(ui),
        receiver(std::move(receiver)) {}

  void drain() {
    // apply_download may start the next model, which overwrites download_task, the view's owning
    // reference to this pump. This reference keeps the members, including the key passed by view,
    // valid until the loop returns.
    std::shared_ptr<DownloadPump> keep = shared_from_this();
    for (;;) {
      std::optional<Event> event = receiver->try_receive();
      if (!event) return;
      const bool ended = event->is_end_of_stream();
      // Checked for each event because apply_download can raise the number mid-loop. With
      // generation 4, a done message makes it at least 5, so the end-of-stream queued behind it is
      // dropped instead of being reported as a stall.
      if (view->download_generation == generation) {
        apply_download(*view, key, std::move(*event), *ui);
        ui->request_redraw();
      }
      if (ended) return;
    }
  }

  const uint64_t generation;
  const std::string key;
  TranscriptView* const view;
  UiContext* const ui;
  base::Receiver<Event> receiver;
};

std::vector<std::string> download_command(std::string_view key) {
  std::vector<std::string> argv;
  const std::string native = resolve_native_backend_bin();
  std::error_code error;
  // The error_code overload turns a failed lookup into "not there", which selects the Python
  // script instead of throwing.
  if (!native.empty() && std::filesystem::exists(std::filesystem::symlink_status(native, error))) {
    argv.push_back(native);
  } else {
    argv = {resolve_python_bin(), "-X", "utf8", resolve_backend_script()};
  }
  argv.insert(argv.end(), {"--download-model", std::string(key)});
  return argv;
}

// Takes a finished run's handle and reaps it. Its output has ended; one that still runs is of
// no further use and is killed rather than left behind.
void reap_released(std::optional<base::ChildProcess>& slot) {
  std::optional<base::ChildProcess> child = std::move(slot);
  // Moving from an optional leaves it engaged with a moved-from handle; the reset is what empties
  // the slot.
  slot.reset();
  if (!child) return;
  if (!child->try_wait()) {
    child->kill();
    child->wait();
  }
}

// Makes the run's queued events stale and clears downloading_model, without which
// start_model_download would refuse the next run. Callers write the model's new state afterwards,
// when the child can no longer change the folder being measured.
void finish_run(TranscriptView& view) {
  ++view.download_generation;
  kill_downloader(view);
  view.downloading_model.reset();
}

}  // namespace

ModelState state_of(const TranscriptView& view, std::string_view key) {
  auto found = view.model_states.find(key);
  if (found == view.model_states.end()) return ModelState::missing_with(0);
  return found->second;
}

void open_models(TranscriptView& view, UiContext& ui) {
  for (const ModelSpec& spec : model_table()) {
    // A rescan would replace the live progress with a state read from a half-filled folder. With
    // no run active the optional is empty and equals no key, so every row is scanned.
    if (view.downloading_model == spec.key) continue;
    view.model_states.insert_or_assign(std::string(spec.key), scan_model(spec));
  }
  view.nav_tab = kNavModels;
  ui.request_redraw();
}

void start_model_download(TranscriptView& view, std::string_view key, UiContext& ui) {
  if (view.downloading_model) return;
  const ModelSpec* spec = find_model_spec(key);
  if (spec == nullptr) return;
  const uint64_t present = dir_size(model_path(*spec));
  const uint64_t generation = ++view.download_generation;

  // The wake posts a drain of this run's task; it holds the task weakly so that a reader thread
  // never keeps a task alive past its view.
  auto task_slot = std::make_shared<std::weak_ptr<DownloadPump>>();
  UiContext* context = &ui;
  // The pump needs the receiver, and the receiver is created together with this wake, so the wake
  // reaches the pump through a slot filled later. The slot is set before the reader starts; the
  // posted task locks again because the pump may go in between.
  auto [sender, receiver] = base::make_channel<Event>([task_slot, context] {
    std::weak_ptr<DownloadPump> task = *task_slot;
    if (task.expired()) return;
    context->post([task] {
      if (auto pump = task.lock()) pump->drain();
    });
  });

  base::SpawnOptions options;
  options.argv = download_command(key);
  options.pipe_stdout = true;
  auto spawned = base::ChildProcess::spawn(options);
  std::optional<std::string> failure;
  int reader_fd = -1;
  if (!spawned) {
    failure = spawned.error().message;
  } else {
    // The reader owns its own descriptor; the child handle keeps the pipe until it is released.
    reader_fd = ::fcntl(spawned->stdout_fd(), F_DUPFD_CLOEXEC, 0);
    if (reader_fd < 0) {
      // The child is already running here, so it must be killed and reaped before giving up. The
      // message is built first, since those calls may change errno.
      failure = base::os_error("dup", "download output", errno).message;
      spawned->kill();
      spawned->wait();
    }
  }
  if (failure) {
    view.model_states.insert_or_assign(
        std::string(key), ModelState::failed_with(
                              fmt::format(fmt::runtime(kDownloadStartFailed), *failure), present));
    ui.request_redraw();
    return;
  }

  auto pump =
      std::make_shared<DownloadPump>(generation, std::string(key), &view, &ui, std::move(receiver));
  *task_slot = pump;
  // A stale task still attached is dropped here: its run's events no longer count.
  view.model_states.download_task = pump;
  spawn_backend(reader_fd, sender);
  sender.reset();

  reap_released(view.download_child);
  view.download_child.emplace(std::move(*spawned));
  view.downloading_model = std::string(key);
  // The total stays unknown until the first progress message; until then the bytes found in the
  // folder before the spawn stand as the progress.
  view.model_states.insert_or_assign(std::string(key),
                                     ModelState::downloading_at(present, std::nullopt));
  view.push_status(SharedText(fmt::format(fmt::runtime(kDownloadingStatus), spec->title)));
  ui.request_redraw();
}

void cancel_model_download(TranscriptView& view, UiContext& ui) {
  std::optional<std::string> key = std::move(view.downloading_model);
  view.downloading_model.reset();
  if (!key) return;
  ++view.download_generation;
  kill_downloader(view);
  if (const ModelSpec* spec = find_model_spec(*key)) {
    view.model_states.insert_or_assign(*key, scan_model(*spec));
  }
  view.push_status(SharedText(kDownloadCancelled));
  ui.request_redraw();
}

void apply_download(TranscriptView& view, std::string_view key, Event event, UiContext& ui) {
  if (event.is_end_of_stream()) {
    // An end-of-stream that gets this far came without a done or error message, so it counts as a
    // stall. The key check ignores the end of a run that is no longer the active one.
    if (view.downloading_model != key) return;
    reap_released(view.download_child);
    view.downloading_model.reset();
    view.model_states.insert_or_assign(
        std::string(key),
        ModelState::failed_with(std::string(kDownloadStalled), folder_bytes(key)));
    return;
  }
  const BackendMsg& msg = std::get<Event::Message>(event.kind).msg;
  if (const auto* progress = std::get_if<BackendMsg::Download>(&msg.kind)) {
    view.model_states.insert_or_assign(std::string(key),
                                       ModelState::downloading_at(progress->got, progress->total));
    return;
  }
  if (const auto* error = std::get_if<BackendMsg::Error>(&msg.kind)) {
    finish_run(view);
    view.model_states.insert_or_assign(std::string(key),
                                       ModelState::failed_with(error->msg, folder_bytes(key)));
    return;
  }
  if (!std::holds_alternative<BackendMsg::DownloadDone>(msg.kind)) return;
  finish_run(view);
  // The done message alone does not make a model installed; the folder on disk decides.
  if (const ModelSpec* spec = find_model_spec(key)) {
    view.model_states.insert_or_assign(std::string(key), scan_model(*spec));
  }
  auto found = view.model_states.find(key);
  if (found != view.model_states.end() && found->second.installed()) {
    // For engine "korv-omega-fa", finishing "korv-omega" leaves "fa" missing, so a second run
    // starts here; when "fa" is installed too, nothing is missing and the backend restarts.
    if (chosen_ready(view.model_states, view.model)) {
      view.restart_backend(view.ui_lang.listening_text(), ui);
    } else if (std::optional<std::string> missing = next_missing(view.model_states, view.model)) {
      start_model_download(view, *missing, ui);
    }
    return;
  }
  view.model_states.insert_or_assign(
      std::string(key),
      ModelState::failed_with(std::string(kDownloadIncomplete), folder_bytes(key)));
}

void kill_downloader(TranscriptView& view) {
  std::optional<base::ChildProcess> child = std::move(view.download_child);
  view.download_child.reset();
  if (!child) return;
  child->kill();
  child->wait();
  // Its pipes close with the handle.
}

void install_model_services() {
  // The qualified names matter: namespace studio has its own detect_system and scan_all_models,
  // which forward to these very pointers.
  set_model_services(ModelServices{&updates::detect_system, &updates::scan_all_models,
                                   &updates::start_model_download});
}

}  // namespace studio::updates
