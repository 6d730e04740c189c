// What the view holds of the account, updates and model downloads: the machine probe, model
// presence, the account, the update state and the usage-event sink. The model table, its folder
// scans and the download runs live in app/account above the core; the core reaches the probe,
// the scan and the download start through ModelServices, which that library installs.
// Thread rule: values and pure functions; the sink is called on the UI thread; the services are
// installed once at start-up, before any view exists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

class TranscriptView;
class UiContext;

struct MachineInfo {
  std::string processor_name;  // the processor's brand text
  uint64_t memory_gib = 0;     // whole GiB, at least 1
};

// What the probe gives when the machine cannot be read.
inline constexpr std::string_view kUnknownProcessorName = "Apple Silicon";
inline constexpr uint64_t kUnknownMemoryGib = 16;

// The presence or download state of one model. Which fields count depends on `presence`:
// Installed: path, bytes, dev_artifact; Missing: bytes (what already lies in its folder);
// Downloading: got, total; Failed: message, bytes.
struct ModelState {
  enum class Presence : uint8_t { Missing, Downloading, Failed, Installed };
  ModelState() = default;
  ModelState(Presence presence, uint64_t bytes) : presence(presence), bytes(bytes) {}

  Presence presence = Presence::Missing;
  uint64_t bytes = 0;
  std::string path;
  bool dev_artifact = false;
  uint64_t got = 0;
  std::optional<uint64_t> total;
  std::string message;

  static ModelState installed_at(std::string path, uint64_t bytes, bool dev_artifact) {
    ModelState state;
    state.presence = Presence::Installed;
    state.path = std::move(path);
    state.bytes = bytes;
    state.dev_artifact = dev_artifact;
    return state;
  }
  static ModelState missing_with(uint64_t bytes) {
    ModelState state;
    state.bytes = bytes;
    return state;
  }
  static ModelState downloading_at(uint64_t got, std::optional<uint64_t> total) {
    ModelState state;
    state.presence = Presence::Downloading;
    state.got = got;
    state.total = total;
    return state;
  }
  static ModelState failed_with(std::string message, uint64_t bytes) {
    ModelState state;
    state.presence = Presence::Failed;
    state.message = std::move(message);
    state.bytes = bytes;
    return state;
  }

  bool installed() const { return presence == Presence::Installed; }
  friend bool operator==(const ModelState&, const ModelState&) = default;
};

// The states by model key. The UI task of the download run that updates them is attached here,
// so it goes when they go (with the view); copies and moves carry the states only.
class ModelStates : public std::map<std::string, ModelState, std::less<>> {
 public:
  using Map = std::map<std::string, ModelState, std::less<>>;
  using Map::Map;
  ModelStates() = default;
  ModelStates(const ModelStates& other) : Map(other) {}
  ModelStates(ModelStates&& other) noexcept : Map(std::move(other)) {}
  ModelStates& operator=(const ModelStates& other) {
    Map::operator=(other);
    return *this;
  }
  ModelStates& operator=(ModelStates&& other) noexcept {
    Map::operator=(std::move(other));
    return *this;
  }

  // Owned by the download code; nothing else touches it.
  std::shared_ptr<void> download_task;
};

// The model services above the core. Until they are installed the machine reads as unknown,
// no model is found and no download starts.
struct ModelServices {
  MachineInfo (*detect_system)() = nullptr;
  ModelStates (*scan_all_models)() = nullptr;
  void (*start_model_download)(TranscriptView& view, std::string_view model_key,
                               UiContext& ui) = nullptr;
};
void set_model_services(const ModelServices& services);
const ModelServices& model_services();

// The installed probe, or the unreadable-machine answer.
MachineInfo detect_system();
// The installed scan, or an empty map (in which no model counts as installed).
ModelStates scan_all_models();
// The installed download start, or nothing.
void request_model_download(TranscriptView& view, std::string_view model_key, UiContext& ui);

// Model keys an engine needs, in order: "apple-ane" none; "korv-omega-lite" itself; "korv-omega"
// itself; "korv-omega-fa" "korv-omega" and "fa"; any other identifier (the empty one included)
// "korv-omega-lite". Compared exactly.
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
