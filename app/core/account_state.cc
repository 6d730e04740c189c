#include "app/core/account_state.h"

namespace studio {

MachineInfo detect_system() {
  return MachineInfo{std::string(kUnknownProcessorName), kUnknownMemoryGib};
}

ModelStates scan_all_models() {
  return {};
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
