/*
 * Gives the core its access to the machine probe, model scan and download start through a table of
 * function pointers, and works out which models an engine needs. While a pointer is null, its
 * wrapper returns a fallback or does nothing.
 */
#include "app/core/account_state.h"

namespace studio {
namespace {

ModelServices& installed_services() {
  // Created on first use, with null pointers until set_model_services replaces the whole table.
  static ModelServices services;
  return services;
}

}  // namespace

void set_model_services(const ModelServices& services) {
  installed_services() = services;
}

const ModelServices& model_services() {
  return installed_services();
}

MachineInfo detect_system() {
  if (auto probe = model_services().detect_system) return probe();
  return MachineInfo{std::string(kUnknownProcessorName), kUnknownMemoryGib};
}

ModelStates scan_all_models() {
  if (auto scan = model_services().scan_all_models) return scan();
  return {};
}

void request_model_download(TranscriptView& view, std::string_view model_key, UiContext& ui) {
  if (auto start = model_services().start_model_download) start(view, model_key, ui);
}

std::vector<std::string> required_models(std::string_view engine) {
  if (engine == "apple-ane") return {};
  if (engine == "korv-omega") return {"korv-omega"};
  if (engine == "korv-omega-fa") return {"korv-omega", "fa"};
  return {"korv-omega-lite"};
}

std::optional<std::string> next_missing(const ModelStates& states, std::string_view engine) {
  for (std::string& key : required_models(engine)) {
    auto found = states.find(key);
    // A key absent from the map counts as missing, just like one that is downloading or failed.
    // The order of required_models decides which is reported first.
    if (found == states.end() || !found->second.installed()) return std::move(key);
  }
  return std::nullopt;
}

bool chosen_ready(const ModelStates& states, std::string_view engine) {
  return !next_missing(states, engine).has_value();
}

AccountState AccountState::load() {
  return AccountState{};
}

}  // namespace studio
