// The single view object of caption_studio: all application state, created, changed and dropped
// on the UI thread. Other parts of the application read and change its fields directly; blocking
// work runs on threads that report back through channels to UI tasks.
// Thread rule: UI thread only, except the members that are shared objects with their own locks
// (translator_queue, translation_cache, translator_child).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/account_state.h"
#include "app/core/audio_app_info.h"
#include "app/core/backend_child_process.h"
#include "app/core/backend_msg.h"
#include "app/core/child_slot.h"
#include "app/core/ipc_command.h"
#include "app/core/languages.h"
#include "app/core/shared_text.h"
#include "app/core/sharing_state.h"
#include "app/core/transcript_item.h"
#include "app/core/translation_state.h"
#include "app/core/ui_context.h"
#include "app/core/view_settings.h"
#include "app/core/window_state.h"
#include "base/clock.h"

namespace studio {

using Instant = base::Clock::TimePoint;

inline constexpr size_t kTranscriptCapacity = 300;
inline constexpr size_t kStatusLogCapacity = 16;
inline constexpr size_t kLevelHistoryLength = 12;
inline constexpr float kLevelHistoryStart = 0.08f;
inline constexpr float kInitialBackendMemMb = 1105.5f;
// The start pretends the last voice and the last partial translation were this long ago.
inline constexpr std::chrono::seconds kLastVoiceLead{10};
inline constexpr std::chrono::seconds kLastPartialTranslationLead{5};
inline constexpr std::string_view kStartingStatus = "실시간 음성 인식 준비 중…";

// What the start-up gathers before the view exists.
struct ViewStart {
  Instant now{};
  ViewSettings settings;
  MachineInfo machine;
  ModelStates model_states;
  AccountState account;
  GlossaryPackManager glossary;
  bool mcp_connected = false;
};

class TranscriptView {
 public:
  explicit TranscriptView(ViewStart start);
  TranscriptView(const TranscriptView&) = delete;
  TranscriptView& operator=(const TranscriptView&) = delete;

  // A "set_config" command from the current settings; changes nothing.
  IpcCommand build_set_config_ipc() const;

  // Stores and writes the interface language, records the usage event and redraws; nothing when
  // unchanged.
  void set_ui_lang(UiLang lang, UiContext& ui);

  // Puts the text (as given) on the clipboard and marks the item as copied; nothing when the text
  // is blank.
  void copy_text(uint64_t item_id, std::string text, UiContext& ui);

  // Settings held by the view.
  SourceMode source = SourceMode::Both;
  AsrLangs asr_langs;
  TranslateLang translate_lang = TranslateLang::En;
  UiLang ui_lang = UiLang::Ko;
  bool local_only = true;
  bool auto_save_history = true;
  bool follow_tail = true;
  bool private_hud = false;
  GlassPreset glass_preset = GlassPreset::QuendaLight;
  std::string model;

  // Live backend link and file runs.
  std::optional<BackendChildProcess> backend_child;
  uint64_t backend_generation = 0;
  bool paused = false;
  std::optional<std::string> saved_transcript_path;
  std::vector<int32_t> target_pids;
  std::vector<ModelItem> backend_models;
  std::optional<std::pair<uint64_t, uint64_t>> replay_highlight;  // (item id, word index)
  bool file_job_running = false;
  std::deque<SharedText> status_log;  // at most kStatusLogCapacity, oldest first

  // Levels and backend health.
  float level = 0;
  std::deque<float> level_history;
  float backend_mem_mb = kInitialBackendMemMb;
  Instant last_voice_at{};

  // Transcript.
  std::deque<TranscriptItem> items;  // at most kTranscriptCapacity, in arrival order
  uint64_t next_item_id = 0;
  SharedText partial_system;
  SharedText partial_mic;
  SharedText partial_other;
  SharedText partial_tr_system;
  SharedText partial_tr_mic;
  SharedText partial_tr_other;
  SharedText peer_committed_text;
  SharedText peer_volatile_text;
  SharedText peer_committed_translation;
  SharedText peer_volatile_translation;
  std::optional<SharedText> partial_speaker;
  std::optional<ProsodyInfo> partial_prosody;
  std::vector<MarginaliaItem> partial_marginalia;
  std::optional<uint64_t> copied_item;
  std::optional<size_t> selection_anchor;
  std::optional<size_t> selection_end;
  bool drag_selecting = false;
  std::optional<float> drag_pointer_y;
  uint64_t drag_generation = 0;
  ScrollHandle transcript_scroll;

  // Window.
  uint8_t nav_tab = kNavLive;
  SettingsTab settings_tab = SettingsTab::General;
  bool glass_applied = false;
  bool pip_mode = false;
  bool pip_locked = false;
  bool notch_docked = false;
  Instant started_at{};
  bool app_picker_open = false;

  // Translation, glossary and interpreter reply.
  std::shared_ptr<TranslatorQueue> translator_queue = std::make_shared<TranslatorQueue>();
  std::shared_ptr<TranslationCache> translation_cache = std::make_shared<TranslationCache>();
  std::shared_ptr<SharedChild> translator_child = std::make_shared<SharedChild>();
  uint64_t translate_epoch = 1;
  Instant last_partial_translation_at{};
  GlossaryPackManager glossary;
  bool zadav_read_enabled = false;
  std::optional<std::pair<uint64_t, uint64_t>> pron_hover;
  std::string whisper_draft;
  bool whisper_input_active = false;
  bool whisper_formal = true;
  bool whisper_pending = false;
  std::optional<SharedText> whisper_reply;
  std::optional<uint32_t> whisper_reply_ms;

  // History, overlay and phone link.
  std::vector<HistoryEntry> history_entries;
  std::optional<std::pair<HistoryEntry, std::vector<HistoryLine>>> history_detail;
  std::optional<size_t> history_copied;
  ScrollHandle history_scroll;
  ListState history_list;
  std::unique_ptr<ZavovUdodoServer> glass_stage;
  uint8_t glass_stage_theme = 0;  // cinema
  bool glass_stage_badge = false;
  std::unique_ptr<ContinuityServer> continuity;
  std::optional<SharedText> continuity_peer_name;
  uint64_t continuity_peers = 0;
  uint64_t continuity_audio_frames = 0;

  // Account, updates and models.
  MachineInfo machine;
  ModelStates model_states;
  AccountState account;
  UpdateState update_state;
  uint64_t update_check_generation = 0;
  std::optional<base::ChildProcess> download_child;
  std::optional<std::string> downloading_model;
  uint64_t download_generation = 0;

  // Audio applications and agent configuration.
  std::vector<AudioAppInfo> audio_apps;
  bool audio_apps_loading = false;
  bool mcp_connected = false;

  // Where usage events go; none drops them.
  std::unique_ptr<UsageEventSink> usage_events;
};

// "lite" for "korv-omega-lite" and "lite", "apple-ane" for itself, "zor-u6" for every other
// identifier; compared after trimming white space, case-sensitive.
std::string_view model_tier_for(std::string_view model);

// Sends one usage event with the view's account, model, recognition languages, translation target
// and interface language, when the view has a sink.
void track_metric(TranscriptView& view, std::string_view event, std::string_view feature,
                  std::string_view detail);

}  // namespace studio
