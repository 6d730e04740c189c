// The single view object of caption_studio: all application state, created, changed and dropped
// on the UI thread. Other parts of the application read and change its fields directly; blocking
// work runs on threads that report back through channels to UI tasks.
// Thread rule: UI thread only, except the members that are shared objects with their own locks
// (translator_queue, translation_cache, translator_child).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "base/channel.h"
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
// copied_item's value when a range of several cards was copied.
inline constexpr uint64_t kCopiedRangeMarker = UINT64_MAX - 2;
// Shown when the live backend's output ends while it is still the current one.
inline constexpr std::string_view kBackendEndedNotice = "백엔드가 종료됐습니다 (터미널 로그 확인)";
inline constexpr std::chrono::milliseconds kDragAutoscrollInterval{16};

// What the start-up gathers before the view exists.
struct ViewStart {
  Instant now{};
  ViewSettings settings;
  MachineInfo machine;
  ModelStates model_states;
  AccountState account;
  GlossaryPackManager glossary;
  bool mcp_connected = false;
  // The application's command-line arguments after the program name.
  std::vector<std::string> app_args;
};

struct BackendPump;
struct MediaJobTask;

class TranscriptView {
 public:
  explicit TranscriptView(ViewStart start);
  TranscriptView(const TranscriptView&) = delete;
  TranscriptView& operator=(const TranscriptView&) = delete;
  // Stops the overlay and the phone link, shuts the translator queue down, then kills and reaps
  // the live backend, a download run and the translator, in that order (no SIGTERM here).
  ~TranscriptView();

  // --- Start-up and lifecycle (view_lifecycle.cc) ---

  // The start-up: probes the machine, scans the model folders, reads the settings, loads the
  // account and the glossary, starts the translator worker, the live backend and (from a bundle,
  // without QUENDA_NO_UPDATE) the update check, then records the opening. `args` are the
  // program's arguments after its name. A backend that cannot start leaves an error line.
  static std::unique_ptr<TranscriptView> create(std::vector<std::string> args, UiContext& ui);

  // Stores and writes the engine, then reconfigures the live backend when the engine's models are
  // installed, else restarts it (whose start begins the missing download). Nothing when unchanged.
  void set_model(std::string model_id, UiContext& ui);

  // --- Backend process control (backend_control.cc) ---

  // The live backend's argv for the current state (program first).
  std::vector<std::string> viza_backend_command_line(std::string_view model_choice) const;
  // Starts the live backend (or, while the chosen engine's models are missing, starts their
  // download and runs a fallback engine, or none). A spawn failure leaves an error line.
  void start_backend(UiContext& ui);
  // SIGTERM, then SIGKILL, reap, close the pipes; nothing without a backend. Errors are ignored.
  void stop_backend();
  void restart_backend(std::string_view status, UiContext& ui);
  void toggle_pause(UiContext& ui);
  // Sends "set_config" to the running backend; when it cannot take it and the view is not paused,
  // restarts the backend instead.
  void send_viza_config_or_restart(std::string_view live_text, std::string_view restart_text,
                                   UiContext& ui);
  void set_source(SourceMode mode, UiContext& ui);
  void toggle_asr_lang(std::string_view code, UiContext& ui);
  void clear_target_pids(UiContext& ui);
  void toggle_target_pid(int32_t pid, std::string_view app_name, UiContext& ui);
  void toggle_local_only(UiContext& ui);
  void replay_word_range(uint64_t item_id, uint64_t word_index, uint64_t start_ms, uint64_t end_ms,
                         std::string_view word, UiContext& ui);
  // How many backends' UI tasks still wait for the end of their output.
  size_t backend_tasks_running() const { return backend_pumps_.size(); }

  // A "set_config" command from the current settings; changes nothing.
  IpcCommand build_set_config_ipc() const;

  // Stores and writes the interface language, records the usage event and redraws; nothing when
  // unchanged.
  void set_ui_lang(UiLang lang, UiContext& ui);

  // Puts the text (as given) on the clipboard and marks the item as copied; nothing when the text
  // is blank.
  void copy_text(uint64_t item_id, std::string text, UiContext& ui);

  // --- Media file runs (media_jobs.cc) ---

  // Opens the file chooser for one media file and transcribes the chosen file in a file run of
  // the backend; nothing while a job runs. Cancelling ends the job quietly.
  void import_video_file(UiContext& ui);
  // Transcribes the dropped files, and the media files directly inside dropped folders, one
  // after another in a single job; a drop while a job runs, or one without a media file, only
  // says so.
  void transcribe_media_paths(std::vector<std::string> paths, UiContext& ui);

  // --- Panel actions (view_actions.cc) ---

  // Installs the agents' tool-server entry, or copies it as JSON (agent_config_actions.h).
  void connect_mcp_server(UiContext& ui);
  void copy_mcp_config_json(UiContext& ui);
  // Lists the audio applications on a thread of their own; the result lands while the view
  // lives (audio_apps_refresh.h). `ui` must outlive the listing.
  void refresh_audio_apps(UiContext& ui);

  // --- Transcript model (transcript_model.cc, transcript_text.cc) ---

  // Appends a short user-facing state text (plain text), dropping the oldest beyond
  // kStatusLogCapacity.
  void push_status(SharedText text);

  // Turns one finished line, or an error notice, into transcript items: a notice or a media-file
  // line adds one complete item; any other line is cut into sentences that extend the open item
  // of its source or become new items, asks for the translations still missing and sends the
  // newest item to the peers. A speech line while paused, or one with an empty body, changes
  // nothing.
  void push_line_enriched(std::string line, bool notice, std::optional<std::string> speaker,
                          std::optional<std::string> translation, std::vector<WordSpan> words,
                          std::optional<ProsodyInfo> prosody,
                          std::vector<MarginaliaItem> marginalia);

  // Empties the transcript, the live lines and the card selection (next_item_id stays), ends a
  // running drag autoscroll and redraws.
  void clear_history(UiContext& ui);

  // The running transcript (items, then the live lines) cut to its last max_chars characters,
  // a cut one starting with "… "; nothing when it is empty.
  std::optional<SharedText> continuous_tail(size_t max_chars) const;
  // The whole transcript, one entry a line, with source labels and translations.
  std::string full_continuous_text() const;
  // The trimmed translations of the speech items, in ring order, blank ones left out.
  std::vector<SharedText> translated_texts() const;

  // Copies the cards from the selection's anchor to its end (by id) to the clipboard and marks
  // them copied; nothing without an anchor or when no card of the range is left.
  void copy_selected_range(UiContext& ui);
  // Begins a selection at the card (and starts the drag autoscroll) or, with `extend` and an
  // anchor, extends it to the card; copies the selection either way.
  void start_card_drag(uint64_t item_id, bool extend, float pointer_y, UiContext& ui);

  // Sets the item's translation (trimmed) when the item is still in the ring and the text is
  // not blank; false otherwise.
  bool set_item_translation(uint64_t item_id, std::string_view translation);

  // --- Backend messages (message_handling.cc) ---

  // Applies one event of a backend to the view. Never blocks: translation, broadcasts and the
  // file manager are handed off. The caller redraws afterwards.
  void apply(Event event, UiContext& ui);
  // apply() for an event of the backend started as `generation`, only while that is still the
  // current backend_generation (a backend the application stopped itself is not); then redraws.
  // True when applied.
  bool apply_backend_event(uint64_t generation, Event event, UiContext& ui);

  // --- What the transcript asks of translation and sharing (peer_requests.cc) ---

  // Sets the item's translation from the cache at once, or queues an item job; nothing without
  // a translation target or for a blank text.
  void request_item_translation(uint64_t item_id, std::optional<SharedText> source,
                                std::string_view text);
  // Refreshes the live lines' translations from the cache or queues jobs for them; nothing
  // without a translation target or, unless forced, within kPartialTranslationInterval of the
  // last run.
  void enqueue_partial_translation(bool force, Instant now);
  // The live translation that the source label selects (possibly empty).
  SharedText partial_translated_for_source(std::optional<std::string_view> source) const;
  // Sends one caption to the overlay clients and the phones, where they run.
  void broadcast_caption_to_peers(std::string_view committed_text, std::string_view volatile_text,
                                  std::string_view committed_translation,
                                  std::string_view volatile_translation, std::string_view speaker,
                                  std::string_view track, const std::optional<ProsodyInfo>& prosody,
                                  const std::vector<MarginaliaItem>& marginalia);
  // Sends the newest speech item with the current live texts; nothing without one.
  void broadcast_current_state_to_peers();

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
  // The running backend's output has ended: it is on its way out, and a command written to
  // it now could still land in its input pipe and be lost.
  bool backend_output_ended = false;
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
  std::optional<uint64_t> selection_anchor;  // item ids
  std::optional<uint64_t> selection_end;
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

  // The program's arguments after its name, passed on to every live backend start.
  std::vector<std::string> app_args;

  // Where usage events go; none drops them.
  std::unique_ptr<UsageEventSink> usage_events;

  // The window's step of a drag selection (scroll near an edge, move selection_end to the card
  // under the pointer), run by the drag autoscroll every kDragAutoscrollInterval; none until the
  // window sets it.
  std::function<void(TranscriptView&, UiContext&)> drag_selection_step;

 private:
  // Adds an item through the ring's one step (raise the id, drop the oldest when full); returns
  // the new item.
  TranscriptItem& add_item(TranscriptItem item);
  void start_drag_autoscroll_loop(uint64_t generation, UiContext& ui);
  void clear_live_lines();
  void finish_backend_pump(const BackendPump* pump);
  friend struct BackendPump;
  // Makes the UI task of a new media job and returns the sending end of its channel.
  std::shared_ptr<base::Channel<Event>> start_media_job(UiContext& ui);
  void finish_media_job(UiContext& ui);
  friend struct MediaJobTask;

  // The UI tasks of the backends started so far that have not yet seen their output's end.
  std::vector<std::shared_ptr<BackendPump>> backend_pumps_;
  // The UI task of the running media job; none between jobs. Dropping it closes the job's
  // channel, which stops the job's run.
  std::shared_ptr<MediaJobTask> media_job_;

  // Tasks that outlive a call hold this weakly, to find out whether the view still exists.
  std::shared_ptr<TranscriptView*> alive_ = std::make_shared<TranscriptView*>(this);
};

inline constexpr std::chrono::milliseconds kPartialTranslationInterval{380};

// "EN", "JA", "ZH", "ES", "VI" or "KO"; empty for Off.
std::string_view translate_lang_short_label(TranslateLang lang);

// "lite" for "korv-omega-lite" and "lite", "apple-ane" for itself, "zor-u6" for every other
// identifier; compared after trimming white space, case-sensitive.
std::string_view model_tier_for(std::string_view model);

// Sends one usage event with the view's account, model, recognition languages, translation target
// and interface language, when the view has a sink.
void track_metric(TranscriptView& view, std::string_view event, std::string_view feature,
                  std::string_view detail);

}  // namespace studio
