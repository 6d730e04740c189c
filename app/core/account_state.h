// What the view holds of the account, updates and model downloads before their own code lands:
// the machine probe, model presence, the account, the update state and the usage-event sink.
// detect_system and scan_all_models are stand-ins until the model table reads the machine and
// the model folders.
// Thread rule: values and pure functions; the sink is called on the UI thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

struct MachineInfo {
  std::string processor_name;
  uint64_t memory_gib = 0;
};

// What the probe gives when the machine cannot be read.
inline constexpr std::string_view kUnknownProcessorName = "Apple Silicon";
inline constexpr uint64_t kUnknownMemoryGib = 16;

// Stand-in: the machine is not read yet, so this is the unreadable-machine answer.
MachineInfo detect_system();

// Presence of one model folder.
struct ModelState {
  enum class Presence : uint8_t { Missing, Downloading, Failed, Installed };
  Presence presence = Presence::Missing;
  uint64_t size_bytes = 0;  // on disk, when installed

  bool installed() const { return presence == Presence::Installed; }
};

using ModelStates = std::map<std::string, ModelState, std::less<>>;

// Stand-in: no folder is scanned yet, so this is an empty map, in which no model counts as
// installed.
ModelStates scan_all_models();

// Model keys an engine needs: "apple-ane" none; "korv-omega" itself; "korv-omega-fa" "korv-omega"
// and "fa"; any other identifier "korv-omega-lite".
std::vector<std::string> required_models(std::string_view engine);
// True when every required model is in `states` and installed (true when none is needed).
bool chosen_ready(const ModelStates& states, std::string_view engine);
// The first required model that is not installed or not in `states`.
std::optional<std::string> next_missing(const ModelStates& states, std::string_view engine);

// The signed-in account; signed out by default.
struct AccountState {
  bool signed_in = false;
  std::string user_id;
  std::string email;

  // Stand-in: the account file is not read yet, so this gives the signed-out defaults, which
  // is also what a missing or unreadable file gives.
  static AccountState load();
};

// The self-update state.
struct UpdateState {
  enum class Phase : uint8_t { Idle };
  Phase phase = Phase::Idle;
};

// One anonymous usage event, with the view's context filled in by track_metric.
struct UsageEvent {
  std::string event;
  std::string feature;
  std::string detail;
  std::string account_id;  // empty when signed out
  std::string model;
  std::string asr_langs;
  std::string translate_target;
  std::string ui_lang;
  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;
};

// Where usage events go. The account code supplies the sender; without one (the default, as no
// usage endpoint is set) events are dropped.
class UsageEventSink {
 public:
  virtual ~UsageEventSink() = default;
  // Must not block; failures are not reported.
  virtual void send(UsageEvent event) = 0;
};

}  // namespace studio
