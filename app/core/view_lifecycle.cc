// The view's start-up in its fixed order, the engine choice, and what dropping the view ends.
#include <fmt/format.h>

#include "app/core/neighbour_services.h"
#include "app/core/settings.h"
#include "app/core/transcript_view.h"

namespace studio {
namespace {

constexpr std::string_view kAppOpenedEvent = "APP_OPENED";
constexpr std::string_view kOpenedFeature = "zelo_viza_opened";
constexpr std::string_view kModelChangedFeature = "asr_model_changed";

void kill_and_reap(base::ChildProcess& child) {
  child.kill();
  child.wait();
}

}  // namespace

std::unique_ptr<TranscriptView> TranscriptView::create(std::vector<std::string> args,
                                                       UiContext& ui) {
  ViewStart start;
  start.machine = detect_system();
  start.model_states = scan_all_models();
  // The settings reader wants the program name first, as the command line has it.
  std::vector<std::string> command_line{std::string()};
  command_line.insert(command_line.end(), args.begin(), args.end());
  start.settings = read_view_settings(command_line, start.machine.memory_gib);
  start.account = AccountState::load();
  start.glossary = GlossaryPackManager::load();
  start.now = ui.now();
  // No agent configuration reader exists yet; the window shows the agents as not connected.
  start.mcp_connected = false;
  start.app_args = std::move(args);

  auto view = std::make_unique<TranscriptView>(std::move(start));
  start_translator(*view, ui);
  view->start_backend(ui);
  // The update check runs only from an application bundle; this build never runs from one.
  track_metric(*view, kAppOpenedEvent, kOpenedFeature, fmt::format("model:{}", view->model));
  return view;
}

void TranscriptView::set_model(std::string model_id, UiContext& ui) {
  if (model_id == model) return;
  model = std::move(model_id);
  write_setting(kSettingModel, model);
  track_metric(*this, kAppOpenedEvent, kModelChangedFeature, fmt::format("model:{}", model));
  const std::string_view text = ui_lang.listening_text();
  if (chosen_ready(model_states, model)) {
    send_viza_config_or_restart(text, text, ui);
  } else {
    restart_backend(text, ui);
  }
}

TranscriptView::~TranscriptView() {
  if (glass_stage && glass_stage->running()) glass_stage->stop();
  if (continuity && continuity->running()) continuity->stop();
  translator_queue->shut_down();
  std::optional<base::ChildProcess> translator;
  {
    std::lock_guard<std::mutex> lock(translator_child->mutex);
    translator.swap(translator_child->child);
  }
  std::optional<BackendChildProcess> backend = std::move(backend_child);
  backend_child.reset();
  std::optional<base::ChildProcess> download = std::move(download_child);
  download_child.reset();
  // Every child killed here is reaped too, so none is left behind as a zombie.
  if (backend) kill_and_reap(backend->child());
  if (download) kill_and_reap(*download);
  if (translator) kill_and_reap(*translator);
  // The backends' tasks go with their receivers, which tells the reader threads to stop.
  backend_pumps_.clear();
}

}  // namespace studio
